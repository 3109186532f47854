#pragma once

// The one set of strict JSON readers and writers that every model uses.
//
// Texts are read only from JSON strings, booleans only from JSON booleans, integers from any
// JSON number with the integer part kept (truncated toward zero) and range-checked to 64 bits,
// reals from any JSON number. An absent key or null gives "none" (or the field's default).
// Any other value throws JsonTypeError naming the field; nothing is converted by undefined means.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

using Json = nlohmann::ordered_json;

// A value of the wrong JSON type, or a number outside the field's range.
class JsonTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace jsonio {

// Marks a field read by the lenient rules (texts are parsed, anything unreadable gives 0).
struct LenientTag {};
inline constexpr LenientTag lenient{};
// Marks a list whose absence makes the record unreadable.
struct RequiredTag {};
inline constexpr RequiredTag required{};

// The member under key, or nullptr when it is absent or null. Throws unless obj is an object.
const Json* member(const Json& obj, std::string_view key);
void requireObject(const Json& value, std::string_view what);

// Value-level readers (the value is neither absent nor null).
std::string readText(const Json& value, std::string_view what);
std::int64_t readInt(const Json& value, std::string_view what);
double readReal(const Json& value, std::string_view what);
bool readBool(const Json& value, std::string_view what);

// Lenient readers: null or absent gives 0; a number its integer part (or value); anything
// else is read from its text form, and 0 when that does not read (or is out of range).
std::int64_t readLenientInt(const Json* value);
double readLenientReal(const Json* value);

// A record type with the reader and writer every model has.
template <typename T>
concept JsonRecord = requires(const Json& j, const T& t) {
  { T::fromJson(j) } -> std::same_as<T>;
  { t.toJson() } -> std::same_as<Json>;
};

// Reads the fields a record lists in its visit() by the rules above.
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) { requireObject(obj, "record"); }

  void operator()(const char* key, std::optional<std::string>& field) const {
    const Json* v = member(obj_, key);
    field = v ? std::optional<std::string>(readText(*v, key)) : std::nullopt;
  }
  void operator()(const char* key, std::optional<std::int64_t>& field) const {
    const Json* v = member(obj_, key);
    field = v ? std::optional<std::int64_t>(readInt(*v, key)) : std::nullopt;
  }
  void operator()(const char* key, std::optional<double>& field) const {
    const Json* v = member(obj_, key);
    field = v ? std::optional<double>(readReal(*v, key)) : std::nullopt;
  }
  void operator()(const char* key, std::optional<bool>& field) const {
    const Json* v = member(obj_, key);
    field = v ? std::optional<bool>(readBool(*v, key)) : std::nullopt;
  }
  // Plain fields keep their default when the key is absent or null.
  void operator()(const char* key, std::string& field) const {
    if (const Json* v = member(obj_, key)) field = readText(*v, key);
  }
  void operator()(const char* key, std::int64_t& field) const {
    if (const Json* v = member(obj_, key)) field = readInt(*v, key);
  }
  void operator()(const char* key, double& field) const {
    if (const Json* v = member(obj_, key)) field = readReal(*v, key);
  }
  void operator()(const char* key, bool& field) const {
    if (const Json* v = member(obj_, key)) field = readBool(*v, key);
  }
  void operator()(const char* key, std::int64_t& field, LenientTag) const {
    field = readLenientInt(member(obj_, key));
  }
  void operator()(const char* key, double& field, LenientTag) const {
    field = readLenientReal(member(obj_, key));
  }

  void operator()(const char* key, std::vector<std::string>& field) const {
    if (const Json* v = member(obj_, key)) {
      field = readArray<std::string>(*v, key, [&](const Json& e) { return readText(e, key); });
    }
  }
  // A null element reads as 0.
  void operator()(const char* key, std::vector<std::int64_t>& field) const {
    if (const Json* v = member(obj_, key)) {
      field =
          readArray<std::int64_t>(*v, key, [&](const Json& e) { return e.is_null() ? 0 : readInt(e, key); });
    }
  }

  template <JsonRecord T>
  void operator()(const char* key, std::optional<T>& field) const {
    const Json* v = member(obj_, key);
    field = v ? std::optional<T>(readRecord<T>(*v, key)) : std::nullopt;
  }
  template <JsonRecord T>
  void operator()(const char* key, T& field) const {
    if (const Json* v = member(obj_, key)) field = readRecord<T>(*v, key);
  }
  template <JsonRecord T>
  void operator()(const char* key, std::optional<std::vector<T>>& field) const {
    const Json* v = member(obj_, key);
    field = v ? std::optional<std::vector<T>>(readRecords<T>(*v, key)) : std::nullopt;
  }
  template <JsonRecord T>
  void operator()(const char* key, std::vector<T>& field) const {
    if (const Json* v = member(obj_, key)) field = readRecords<T>(*v, key);
  }
  template <JsonRecord T>
  void operator()(const char* key, std::vector<T>& field, RequiredTag) const {
    const Json* v = member(obj_, key);
    if (!v) {
      throw JsonTypeError(std::string("'") + key + "' is required");
    }
    field = readRecords<T>(*v, key);
  }

  const Json& object() const { return obj_; }

 private:
  template <typename E, typename F>
  static std::vector<E> readArray(const Json& v, const char* key, F&& readElement) {
    if (!v.is_array()) {
      throw JsonTypeError(std::string("'") + key + "' must be a list");
    }
    std::vector<E> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      out.push_back(readElement(e));
    }
    return out;
  }
  template <JsonRecord T>
  static T readRecord(const Json& v, const char* key) {
    requireObject(v, key);
    return T::fromJson(v);
  }
  template <JsonRecord T>
  static std::vector<T> readRecords(const Json& v, const char* key) {
    return readArray<T>(v, key, [&](const Json& e) { return readRecord<T>(e, key); });
  }

  const Json& obj_;
};

// Writes every field a record lists, in order; none is written as null.
class Writer {
 public:
  explicit Writer(Json& out) : out_(out) { out_ = Json::object(); }

  template <typename T>
  void operator()(const char* key, const std::optional<T>& field) const {
    if (field) {
      out_[key] = toValue(*field);
    } else {
      out_[key] = nullptr;
    }
  }
  template <typename T>
  void operator()(const char* key, const T& field) const {
    out_[key] = toValue(field);
  }
  template <typename T, typename Tag>
  void operator()(const char* key, const T& field, Tag) const {
    out_[key] = toValue(field);
  }

 private:
  template <typename T>
  static Json toValue(const T& v) {
    if constexpr (JsonRecord<T>) {
      return v.toJson();
    } else {
      return Json(v);
    }
  }
  template <typename T>
  static Json toValue(const std::vector<T>& list) {
    Json arr = Json::array();
    for (const auto& e : list) {
      arr.push_back(toValue(e));
    }
    return arr;
  }

  Json& out_;
};

// Appends text as a JSON string exactly as Json::dump() writes it (UTF-8 kept, control
// characters escaped); throws JsonTypeError on text that is not valid UTF-8, as dump() refuses it.
void appendJsonString(std::string& out, std::string_view text);
void appendJsonNumber(std::string& out, std::int64_t value);
void appendJsonNumber(std::string& out, double value);

// A record that writes its own JSON text (the same text as toJson().dump()).
template <typename T>
concept JsonTextRecord = requires(const T& t, std::string& out) {
  t.appendJsonText(out);
};

// Writes every field a record lists, in order, straight into JSON text: the same text as
// Writer followed by dump(), without building the tree. The caller writes the braces.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  template <typename T>
  void operator()(const char* key, const T& field) {
    startMember(key);
    appendValue(out_, field);
  }
  template <typename T, typename Tag>
  void operator()(const char* key, const T& field, Tag) {
    (*this)(key, field);
  }
  // A member whose value is already JSON text.
  void raw(const char* key, std::string_view json) {
    startMember(key);
    out_ += json;
  }

  template <typename T>
  static void appendValue(std::string& out, const std::optional<T>& v) {
    if (v) {
      appendValue(out, *v);
    } else {
      out += "null";
    }
  }
  template <typename T>
  static void appendValue(std::string& out, const std::vector<T>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += ',';
      appendValue(out, list[i]);
    }
    out += ']';
  }
  static void appendValue(std::string& out, const std::string& v) { appendJsonString(out, v); }
  static void appendValue(std::string& out, std::int64_t v) { appendJsonNumber(out, v); }
  static void appendValue(std::string& out, double v) { appendJsonNumber(out, v); }
  static void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }
  static void appendValue(std::string& out, const Json& v) { out += v.dump(); }
  template <JsonRecord T>
  static void appendValue(std::string& out, const T& record) {
    if constexpr (JsonTextRecord<T>) {
      record.appendJsonText(out);
    } else {
      out += record.toJson().dump();
    }
  }

 private:
  void startMember(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    appendJsonString(out_, key);
    out_ += ':';
  }

  std::string& out_;
  bool first_ = true;
};

// The usual pair of a record's reader and writer over its visit().
template <typename T>
T readWithVisit(const Json& obj) {
  T record;
  Reader reader(obj);
  T::visit(record, reader);
  return record;
}

template <typename T>
Json writeWithVisit(const T& record) {
  Json out;
  Writer writer(out);
  T::visit(record, writer);
  return out;
}

}  // namespace jsonio
}  // namespace veltra
