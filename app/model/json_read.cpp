/*
 * Implements the strict and lenient JSON readers and the text writers the models use. Strict
 * readers throw JsonTypeError naming the field and the types involved. Lenient ones return 0 for
 * absent, null or unparsable values and accept numbers written as text. The writers append escaped
 * strings and numbers straight to a std::string and reject malformed UTF-8.
 */
#include "model/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace veltra::jsonio {

namespace {

const char* typeName(const Json& v) { return v.type_name(); }

[[noreturn]] void fail(std::string_view what, const char* expected, const Json& v) {
  throw JsonTypeError("'" + std::string(what) + "' must be " + expected + ", found " + typeName(v));
}

// The integer part of a double, when it fits in 64 bits.
std::optional<std::int64_t> truncToInt(double d) {
  if (!std::isfinite(d)) {
    return std::nullopt;
  }
  // trunc rounds toward zero: 3.9 gives 3 and -3.9 gives -3.
  const double t = std::trunc(d);
  // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> numberToInt(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Unsigned values above the int64 maximum have no int64 form, so 2^63 itself returns none.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    // Floats are accepted and truncated, so 2.5 reads as 2 in readInt.
    case Json::value_t::number_float:
      return truncToInt(v.get<double>());
    default:
      return std::nullopt;
  }
}

std::string_view trimmed(std::string_view s) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The text form of a non-number value: strings as they are, everything else as JSON.
std::string textForm(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

const Json* member(const Json& obj, std::string_view key) {
  requireObject(obj, "record");
  const auto it = obj.find(key);
  // A key that is present with null reads as absent, the same as a missing key; a value that is
  // not an object throws first.
  if (it == obj.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

void requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    fail(what, "an object", value);
  }
}

std::string readText(const Json& value, std::string_view what) {
  if (!value.is_string()) {
    fail(what, "a text", value);
  }
  return value.get<std::string>();
}

std::int64_t readInt(const Json& value, std::string_view what) {
  // Any JSON number passes here, floats included; only out-of-range values fail, and with a range
  // message rather than a type one.
  if (!value.is_number()) {
    fail(what, "a number", value);
  }
  const auto n = numberToInt(value);
  if (!n) {
    throw JsonTypeError("'" + std::string(what) + "' is out of the 64-bit integer range");
  }
  return *n;
}

double readReal(const Json& value, std::string_view what) {
  if (!value.is_number()) {
    fail(what, "a number", value);
  }
  return value.get<double>();
}

bool readBool(const Json& value, std::string_view what) {
  if (!value.is_boolean()) {
    fail(what, "true or false", value);
  }
  return value.get<bool>();
}

// Never throws. Numbers are truncated as in readInt, but out of range gives 0. Text such as " +42
// " is trimmed, loses its plus and gives 42, while "42x" or "" gives 0.
std::int64_t readLenientInt(const Json* value) {
  if (value == nullptr || value->is_null()) {
    return 0;
  }
  if (value->is_number()) {
    return numberToInt(*value).value_or(0);
  }
  const std::string form = textForm(*value);
  std::string_view digits = trimmed(form);  // from_chars takes no leading '+'

  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The empty check catches text that was only spaces or a lone plus, and end must reach the last
  // byte, so trailing characters reject the whole value.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return 0;
  }
  return out;
}

double readLenientReal(const Json* value) {
  if (value == nullptr || value->is_null()) {
    return 0;
  }
  if (value->is_number()) {
    return value->get<double>();
  }
  const std::string form = textForm(*value);
  std::string_view digits = trimmed(form);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  double out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // from_chars can produce infinity or NaN from text such as "inf" or "nan"; the finiteness check
  // turns those into 0 as well.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || !std::isfinite(out)) {
    return 0;
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (lead byte 0x80 or above), or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    return k < text.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned char lead = at(i);
  // 0xC0 and 0xC1 could only encode ASCII in two bytes (overlong forms), so two-byte leads start
  // at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After 0xE0 the second byte must be at least 0xA0, which rules out overlong forms; after 0xED
    // it must be at most 0x9F, which rules out surrogates.
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After 0xF0 the floor of 0x90 rules out overlong forms; after 0xF4 the ceiling of 0x8F keeps
    // code points at or below U+10FFFF.
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable ASCII stays in the pending run and is copied with one append at the next escape or
    // at the end.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(text, i);
      if (n == 0) {
        throw JsonTypeError("a text is not valid UTF-8 at byte " + std::to_string(i));
      }
      i += n;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void appendJsonNumber(std::string& out, std::int64_t value) {
  // 24 bytes hold any int64 with its sign (at most 20 characters), so to_chars cannot run out of
  // room here.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void appendJsonNumber(std::string& out, double value) {
  // The library's shortest form (and null for what is not finite), as dump() writes it.
  out += Json(value).dump();
}

}  // namespace veltra::jsonio
