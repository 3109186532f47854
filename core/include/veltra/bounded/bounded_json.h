#pragma once
// One bounded JSON parse for every text that comes from outside the process.
//
// nlohmann's parser itself is iterative, but copying, dumping, comparing and the typed readers
// recurse once per nesting level, so a document nested a few thousand levels deep exhausts the
// stack later. This parse refuses such a document while reading it (the tree never grows past
// the bound) and reports a message that never quotes the input.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltra::bounded {

// The nesting any reader accepts unless it asks for another bound.
inline constexpr int kDefaultJsonDepth = 64;

struct JsonLimits {
  int maxDepth = kDefaultJsonDepth;  // containers inside one another; 1 is a flat object or array
  bool ignoreComments = false;
};

// Thrown by parseJsonOrThrow; what() names the byte position or the bound, never the text.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

struct DepthExceeded {};

inline std::string depthMessage(int maxDepth) {
  return "JSON nested deeper than " + std::to_string(maxDepth) + " levels";
}

}  // namespace detail

// Parses text or throws JsonParseError (syntax error, or nesting deeper than the bound).
template <class BasicJson = nlohmann::json>
BasicJson parseJsonOrThrow(std::string_view text, JsonLimits limits = {}) {
  const int maxDepth = limits.maxDepth < 1 ? 1 : limits.maxDepth;
  // The callback sees a container start at the depth of the container holding it (0 at the top).
  typename BasicJson::parser_callback_t bound = [maxDepth](int depth, typename BasicJson::parse_event_t event,
                                                           BasicJson&) {
    if ((event == BasicJson::parse_event_t::object_start || event == BasicJson::parse_event_t::array_start) &&
        depth >= maxDepth) {
      throw detail::DepthExceeded{};
    }
    return true;
  };
  try {
    return BasicJson::parse(text.data(), text.data() + text.size(), bound, true, limits.ignoreComments);
  } catch (const detail::DepthExceeded&) {
    throw JsonParseError(detail::depthMessage(maxDepth));
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann's own message quotes the last token read, which may be a secret.
    throw JsonParseError("JSON syntax error at byte " + std::to_string(e.byte));
  }
}

// Parses text; on failure returns nothing and, when error is given, says why.
template <class BasicJson = nlohmann::json>
std::optional<BasicJson> parseJson(std::string_view text, std::string* error = nullptr, JsonLimits limits = {}) {
  try {
    return parseJsonOrThrow<BasicJson>(text, limits);
  } catch (const JsonParseError& e) {
    if (error != nullptr) *error = e.what();
  } catch (const std::exception& e) {
    // Out of memory or a parser fault; the message is the library's, not the input.
    if (error != nullptr) *error = std::string("JSON could not be read: ") + e.what();
  }
  return std::nullopt;
}

// Checks that text is one JSON value within the bound without building a tree.
inline bool checkJson(std::string_view text, std::string* error = nullptr, JsonLimits limits = {}) {
  struct Checker : nlohmann::json_sax<nlohmann::json> {
    int maxDepth = kDefaultJsonDepth;
    int depth = 0;
    std::string problem;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return --depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t&) override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
      if (problem.empty()) problem = "JSON syntax error at byte " + std::to_string(position);
      return false;
    }
    bool open() {
      if (++depth > maxDepth) {
        problem = detail::depthMessage(maxDepth);
        return false;
      }
      return true;
    }
  } checker;
  checker.maxDepth = limits.maxDepth < 1 ? 1 : limits.maxDepth;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &checker,
                                   nlohmann::json::input_format_t::json, true, limits.ignoreComments);
  } catch (const std::exception& e) {
    checker.problem = std::string("JSON could not be read: ") + e.what();
    ok = false;
  }
  if (!ok && error != nullptr) *error = checker.problem.empty() ? std::string("invalid JSON") : checker.problem;
  return ok;
}

}  // namespace veltra::bounded
