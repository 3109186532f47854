#pragma once
// The core's configuration document, read once per connect and handed on: the transformer
// rewrites it in place, the connection service reads its TUN switch, the core client sets the
// controller secret, reads the controller and the local port, masks a copy for the disk and
// writes the text the core gets. The service reads it once for its check.
//
// A text that is no JSON object travels as it came: the core is left to refuse it.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/core_config/dialect.h"

namespace veltra::core_config {

using Json = nlohmann::ordered_json;

// Deeper documents are not read: the encoder recurses once per level.
inline constexpr int kMaxDepth = 256;

struct ReadOptions {
  int maxDepth = kMaxDepth;
  // Note the first member name that occurs twice in one object, at any depth, compared as the
  // readers compare names (memberKey). Without it a later duplicate replaces the earlier value.
  bool findDuplicates = false;
};

// One step of the path to a duplicate: a member name, or nothing for an element of a list.
using PathStep = std::optional<std::string>;

class Document {
 public:
  enum class Form { object, notObject, notJson };

  // Reads the text; what is no JSON object keeps the text.
  static Document read(std::string_view text, ReadOptions options = {});
  // A value read already (the backend's answer); deeper than the bound, it is kept as its text.
  static Document fromJson(Json value, int maxDepth = kMaxDepth);

  Form form() const { return form_; }
  bool isObject() const { return form_ == Form::object; }
  // Decided once, when read: a top-level "route" that is not null makes it sing-box.
  Dialect dialect() const { return dialect_; }
  const DialectTable& table() const { return tableOf(dialect_); }

  // The object (an empty value unless isObject()).
  Json& json() { return json_; }
  const Json& json() const { return json_; }

  // Why the text is no JSON: a position or the bound, never the text.
  const std::string& problem() const { return problem_; }
  // With ReadOptions::findDuplicates: the path of the first name that occurs twice.
  const std::optional<std::vector<PathStep>>& duplicate() const { return duplicate_; }

  // What the core gets: the object indented by two spaces, or the text as it came.
  std::string text() const;

 private:
  Form form_ = Form::notJson;
  Dialect dialect_ = Dialect::clash;
  Json json_;
  std::string source_;
  std::string problem_;
  std::optional<std::vector<PathStep>> duplicate_;
};

// The dialect of a JSON object by the one rule.
Dialect dialectOf(const Json& object);

// A member name as the dialects' readers compare it: without regard to case, '-' and '_' left out.
std::string memberKey(std::string_view name);

// The member at a dot-separated path of exact names (see DialectTable); nullptr when a step is
// missing or not an object.
const Json* find(const Json& object, std::string_view path);
Json* find(Json& object, std::string_view path);

}  // namespace veltra::core_config
