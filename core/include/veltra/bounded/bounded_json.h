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
#include <utility>
#include <vector>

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

inline std::string depthMessage(int maxDepth) {
  return "JSON nested deeper than " + std::to_string(maxDepth) + " levels";
}

inline std::string syntaxMessage(std::size_t position) {
  return "JSON syntax error at byte " + std::to_string(position);
}

// Builds the value from the parser's events, refusing a container past the bound when it opens.
// nlohmann's callback parser rescans the enclosing container after every object, which made a
// long array of objects quadratic; this builder does what its plain parser does, in one pass.
template <class BasicJson>
class BoundedBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  BoundedBuilder(BasicJson& root, int maxDepth)
      : root_(root), maxDepth_(static_cast<std::size_t>(maxDepth)) {}

  bool null() { return put(nullptr), true; }
  bool boolean(bool v) { return put(v), true; }
  bool number_integer(number_integer_t v) { return put(v), true; }
  bool number_unsigned(number_unsigned_t v) { return put(v), true; }
  bool number_float(number_float_t v, const string_t&) { return put(v), true; }
  // Strings and keys are copied, not moved: the lexer then keeps its buffer's room for the next
  // token, where a buffer moved from grew again from empty for every long string (a tenth of the
  // parse of a core configuration).
  bool string(string_t& v) { return put(static_cast<const string_t&>(v)), true; }
  bool binary(binary_t& v) { return put(std::move(v)), true; }
  bool start_object(std::size_t) { return open(BasicJson::value_t::object); }
  bool start_array(std::size_t) { return open(BasicJson::value_t::array); }
  bool key(string_t& k) {
    member_ = &(*stack_.back())[static_cast<const string_t&>(k)];
    return true;
  }
  bool end_object() { return stack_.pop_back(), true; }
  bool end_array() { return stack_.pop_back(), true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The library's own message quotes the last token read, which may be a secret.
    if (problem_.empty()) problem_ = syntaxMessage(position);
    return false;
  }

  const std::string& problem() const { return problem_; }

 private:
  template <class Value>
  BasicJson* put(Value&& v) {
    if (stack_.empty()) {
      root_ = BasicJson(std::forward<Value>(v));
      return &root_;
    }
    BasicJson& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.template get_ref<typename BasicJson::array_t&>();
      array.emplace_back(std::forward<Value>(v));
      return &array.back();
    }
    *member_ = BasicJson(std::forward<Value>(v));
    return member_;
  }
  bool open(typename BasicJson::value_t type) {
    if (stack_.size() >= maxDepth_) {
      problem_ = depthMessage(static_cast<int>(maxDepth_));
      return false;
    }
    stack_.push_back(put(type));
    return true;
  }

  BasicJson& root_;
  std::size_t maxDepth_;
  std::vector<BasicJson*> stack_;
  BasicJson* member_ = nullptr;
  std::string problem_;
};

}  // namespace detail

// Parses text or throws JsonParseError (syntax error, or nesting deeper than the bound).
template <class BasicJson = nlohmann::json>
BasicJson parseJsonOrThrow(std::string_view text, JsonLimits limits = {}) {
  const int maxDepth = limits.maxDepth < 1 ? 1 : limits.maxDepth;
  BasicJson result;
  detail::BoundedBuilder<BasicJson> builder(result, maxDepth);
  const bool ok = BasicJson::sax_parse(text.data(), text.data() + text.size(), &builder,
                                       BasicJson::input_format_t::json, true, limits.ignoreComments);
  if (!ok) {
    throw JsonParseError(builder.problem().empty() ? std::string("invalid JSON") : builder.problem());
  }
  return result;
}

// Parses text; on failure returns nothing and, when error is given, says why.
template <class BasicJson = nlohmann::json>
std::optional<BasicJson> parseJson(std::string_view text, std::string* error = nullptr,
                                   JsonLimits limits = {}) {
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
      if (problem.empty()) problem = detail::syntaxMessage(position);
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
  if (!ok && error != nullptr)
    *error = checker.problem.empty() ? std::string("invalid JSON") : checker.problem;
  return ok;
}

}  // namespace veltra::bounded
