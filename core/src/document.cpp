/*
 * Turns configuration text, or a value read already, into a Document, classing it as object,
 * notObject or notJson and fixing its dialect; it also provides the helpers for member names and
 * paths. read drives the nlohmann SAX parser through the bounded builder. When duplicates are
 * wanted it goes through DuplicateWatch instead, which wraps the same builder and adds bookkeeping
 * only on keys. Anything that is not an object keeps its text in source_ and an empty json_, so
 * text() returns either the object's indented dump or that text unchanged.
 */
#include "veltra/core_config/document.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>

#include "veltra/bounded/bounded_json.h"

namespace veltra::core_config {

namespace {

using Builder = veltra::bounded::detail::BoundedBuilder<Json>;

// The bounded builder, noting on the way the first name that occurs twice in one object under
// the readers' comparison (a reader that keeps the first would see what a check did not).
class DuplicateWatch {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The builder fills root as the parser's events arrive and refuses nesting past maxDepth. Every
  // event is passed on to it; only the container and key events also touch frames_.
  DuplicateWatch(Json& root, int maxDepth) : builder_(root, maxDepth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool v) { return builder_.boolean(v); }
  bool number_integer(number_integer_t v) { return builder_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return builder_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return builder_.number_float(v, s); }
  bool string(string_t& v) { return builder_.string(v); }
  bool binary(binary_t& v) { return builder_.binary(v); }
  bool start_object(std::size_t n) {
    frames_.push_back({true, {}, {}});
    return builder_.start_object(n);
  }
  bool start_array(std::size_t n) {
    frames_.push_back({false, {}, {}});
    return builder_.start_array(n);
  }
  bool end_object() {
    if (!frames_.empty()) frames_.pop_back();
    return builder_.end_object();
  }
  bool end_array() {
    if (!frames_.empty()) frames_.pop_back();
    return builder_.end_array();
  }
  // The name is stored before the check, so a duplicate's path ends in the repeated name. For
  // {"a":[{"b":1,"B":2}]} both keys fold to "b", and the path reads "a", an empty step for the
  // list, then "B".
  bool key(string_t& k) {
    if (!frames_.empty()) {
      Frame& top = frames_.back();
      top.name = k;
      // Only the first duplicate is kept; later ones still enter their frame's key set but leave
      // the path alone.
      if (!top.keys.insert(memberKey(k)).second && !duplicate) {
        std::vector<PathStep> path;
        path.reserve(frames_.size());
        for (const Frame& frame : frames_) path.push_back(frame.object ? PathStep(frame.name) : std::nullopt);
        duplicate = std::move(path);
      }
    }
    return builder_.key(k);
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    return builder_.parse_error(position, token, e);
  }

  const std::string& problem() const { return builder_.problem(); }

  // Public so that read can move it out after parsing, whether or not the text was read to the
  // end.
  std::optional<std::vector<PathStep>> duplicate;

 private:
  // One frame per open container: whether it is an object, the folded names met in it so far, and
  // the name met last, which the path reports for that level.
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string name;
  };
  Builder builder_;
  std::vector<Frame> frames_;
};

template <class Sax>
bool readInto(std::string_view text, Sax& sax) {
  // The last argument asks for strict reading, so content left after the first value makes the
  // text fail instead of being ignored.
  return Json::sax_parse(text.data(), text.data() + text.size(), &sax, Json::input_format_t::json, true);
}

// Containers inside one another, counted no further than one past the budget.
int depthOf(const Json& value, int budget) {
  // A scalar has depth 0 and an empty container depth 1; {"a":[1]} measures 2.
  if (!value.is_structured()) return 0;
  // With no budget left, a container counts as one level without being looked into, so recursion
  // goes at most budget+1 levels down. With budget 1, [[[]]] gets 1 for [[]], stops there and
  // returns 2, which is above the bound.
  if (budget == 0) return 1;
  int deepest = 0;
  for (const Json& child : value) {
    deepest = std::max(deepest, depthOf(child, budget - 1));
    // Once the budget is reached, the remaining children cannot change the verdict.
    if (deepest >= budget) break;
  }
  return deepest + 1;
}

// J is Json or const Json, so the returned pointer keeps the caller's constness.
template <class J>
J* findIn(J& object, std::string_view path) {
  J* at = &object;
  while (true) {
    if (!at->is_object()) return nullptr;
    const std::size_t dot = path.find('.');
    // Names match exactly, with no memberKey folding. A path such as "a..b" looks up an empty name
    // at its middle step.
    const auto it = at->find(std::string(path.substr(0, dot)));
    if (it == at->end()) return nullptr;
    at = &*it;
    // The last step may be any value; only the steps before it must be objects.
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

// A "route" member of any value but null, even false or an empty object, gives sing-box. No route,
// or "route": null, gives Clash.
Dialect dialectOf(const Json& object) {
  const auto route = object.find("route");
  return route != object.end() && !route->is_null() ? Dialect::singBox : Dialect::clash;
}

Document Document::read(std::string_view text, ReadOptions options) {
  Document doc;
  // Zero or negative bounds never reach the builder.
  const int maxDepth = options.maxDepth < 1 ? 1 : options.maxDepth;
  bool ok = false;
  try {
    if (options.findDuplicates) {
      DuplicateWatch watch(doc.json_, maxDepth);
      ok = readInto(text, watch);
      // The duplicate path is kept even when the text then fails, so a notJson document can still
      // report one.
      doc.duplicate_ = std::move(watch.duplicate);
      if (!ok) doc.problem_ = watch.problem();
    } else {
      Builder builder(doc.json_, maxDepth);
      ok = readInto(text, builder);
      if (!ok) doc.problem_ = builder.problem();
    }
    // A builder that refused without saying why still leaves a message, so every notJson document
    // from read has a non-empty problem.
    if (!ok && doc.problem_.empty()) doc.problem_ = "invalid JSON";
  } catch (const std::exception& e) {
    // Out of memory or a parser fault; the message is the library's, not the input.
    ok = false;
    doc.problem_ = std::string("JSON could not be read: ") + e.what();
  }
  // Whatever partial value the builder made is dropped, so json() is empty for every form but
  // object.
  if (!ok) {
    doc.json_ = Json();
    doc.form_ = Form::notJson;
  } else if (!doc.json_.is_object()) {
    doc.json_ = Json();
    doc.form_ = Form::notObject;
  } else {
    doc.form_ = Form::object;
    doc.dialect_ = dialectOf(doc.json_);
    // An object returns here with source_ empty, since text() dumps json_ instead.
    return doc;
  }
  // Kept byte for byte, so the core gets exactly the text that came.
  doc.source_ = std::string(text);
  return doc;
}

Document Document::fromJson(Json value, int maxDepth) {
  Document doc;
  // Depth is checked before form, so a too deep array counts as notJson, not notObject. Either way
  // the kept text is the compact dump, not the two-space form text() gives objects.
  if (depthOf(value, maxDepth) > maxDepth) {
    doc.form_ = Form::notJson;
    doc.problem_ = "JSON nested deeper than " + std::to_string(maxDepth) + " levels";
    doc.source_ = value.dump();
  } else if (!value.is_object()) {
    doc.form_ = Form::notObject;
    doc.source_ = value.dump();
  } else {
    doc.form_ = Form::object;
    doc.dialect_ = dialectOf(value);
    doc.json_ = std::move(value);
  }
  return doc;
}

// ordered_json keeps members in the order they were read or inserted, so the dump follows the
// document's own order.
std::string Document::text() const { return form_ == Form::object ? json_.dump(2) : source_; }

// Dashes and underscores are dropped and letters lowered, so "External-Controller",
// "external_controller" and "externalController" all become "externalcontroller".
std::string memberKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '-' || c == '_') continue;
    // The readers fold the long s (U+017F) to "s" and the Kelvin sign (U+212A) to "k".
    if (c == 0xC5 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      // The length check lets a lead byte at the very end fall through and be lowered on its own.
      out += 's';
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
        static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
      continue;
    }
    // Every other byte is lowered on its own unsigned value, one byte at a time.
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// Both overloads share findIn, so const and non-const callers walk a path the same way.
const Json* find(const Json& object, std::string_view path) { return findIn(object, path); }
Json* find(Json& object, std::string_view path) { return findIn(object, path); }

}  // namespace veltra::core_config
