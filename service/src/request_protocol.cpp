/*
 * Turns one request line into a Request and gives back its one-line JSON answer.
 * handle_request_line checks the raw bytes as UTF-8, trims Unicode white space and parses with
 * RequestReader, which fills the Request from SAX events without building a tree. It then acts on
 * the action. "ping" and "status" are answered at once. "start" and "stop" first ask the caller
 * lookup, and "start" also passes the config through size, JSON and policy checks before
 * start_core. Answers are written as text in a fixed member order, and a request that cannot be
 * parsed yields an Error carrying a redacted prefix instead of an answer.
 */
#include "request_protocol.h"

#include <nlohmann/json.hpp>

#include "config_policy.h"
#include "service_log.h"
#include "veltra/bounded/bounded_json.h"

#include <algorithm>
#include <set>

namespace veltra::service {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Decodes one code point of valid UTF-8 at i (advancing i).
unsigned decodeAt(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone, so the input must already be valid. For example, E2
  // 80 A8 gives len 3: 0xE2 & 0x0F = 0x2, then (0x2<<6)|0x00 = 0x80, then (0x80<<6)|0x28 = 0x2028.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  unsigned cp = len == 1 ? c : c & (0xFF >> (len + 1));
  // The loop stops at the end of the view, so a truncated sequence reads no byte past it.
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

// These are exactly the code points Unicode gives the White_Space property.
bool isUnicodeSpace(unsigned cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Index of the first invalid byte, or npos for valid UTF-8 (no overlongs, no surrogates).
std::size_t firstInvalidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 110xxxxx starts 2 bytes, 1110xxxx 3 and 11110xxx 4. A stray continuation byte or F8..FF
    // gives 0 and is reported at its own offset.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the line is reported at its lead byte.
    if (len == 0 || i + len > s.size()) {
      return i;
    }
    unsigned cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) {
        return i;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    // This rejects overlongs (C0 80 decodes to 0 in two bytes, which is below 0x80), values past
    // U+10FFFF, and surrogates (ED A0 80 decodes to 0xD800).
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

std::string syntaxError(std::size_t position) {
  // The parser's own text quotes the input; only the position is kept.
  return std::string("JSON syntax error at byte ") + std::to_string(position);
}

// Fills a Request from the object or array form in one pass, without building a tree.
class RequestReader final : public nlohmann::json_sax<json> {
 public:
  // In the object form each slot is written at most once, because key() refuses repeated keys.
  Request request;
  // This is the first reason parsing stopped. parse_error fills it only while it is still empty,
  // so a reason set by fail survives.
  std::string problem;
  // This is set by the first container opened at depth 0, which fixes which form is being read.
  bool topIsArray = false;
  // Elements seen at depth 1 of the array form. deserialize_request requires exactly 3 once
  // parsing ends.
  std::size_t elements = 0;

  // Only null and strings pass without a kind. Every other scalar carries a kind, so member
  // refuses it as a field value.
  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr, "a boolean"); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, "a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, "a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, "a number"); }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return scalar(nullptr, "binary"); }

  // At depth 0 a container picks the form. At depth 1 it is a member's value and goes through
  // member, which refuses it unless it belongs to an unknown key.
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // Keys inside nested values are ignored.
    if (depth_ != 1) {
      return true;
    }
    if (!keys_.insert(name).second) {
      // Every top-level key counts, unknown ones included. An unknown key's name stays out of the
      // message so that client text is not echoed.
      return fail(isField(name) ? std::string("duplicate key \"") + name + "\"" : "duplicate key");
    }
    // This remembers which slot the next value fills. It is nullptr for an unknown key, so that
    // value is skipped.
    field_ = fieldFor(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (problem.empty()) {
      problem = syntaxError(position);
    }
    return false;
  }

 private:
  static bool isField(const std::string& name) {
    return name == "id" || name == "action" || name == "config";
  }
  std::optional<std::string>* fieldFor(const std::string& name) {
    if (name == "id") return &request.id;
    if (name == "action") return &request.action;
    if (name == "config") return &request.config;
    return nullptr;
  }

  bool fail(std::string why) {
    problem = std::move(why);
    return false;
  }

  // A value at the current depth; text is null for anything but a string.
  bool scalar(std::string* text, const char* kind = nullptr) {
    // Depth 0 means the whole document is a scalar, such as "42".
    if (depth_ == 0) {
      return fail("a request is a JSON object or array");
    }
    // Deeper values only occur inside an unknown key's container, which is skipped whole.
    if (depth_ != 1) {
      return true;
    }
    return member(text, kind, false);
  }

  bool member(std::string* text, const char* kind, bool container) {
    bool allowed = !container && kind == nullptr;  // a string or null
    std::optional<std::string>* slot = nullptr;
    if (topIsArray) {
      // The count is taken before the type check, so a fourth element fails even when it is a
      // string.
      if (elements >= 3) {
        return fail("the array form takes exactly three elements");
      }
      slot = elements == 0 ? &request.id : elements == 1 ? &request.action : &request.config;
      ++elements;
      if (!allowed) {
        return fail("array elements must be strings or null");
      }
    } else {
      slot = field_;
      // Cleared so that each key's slot takes exactly one value.
      field_ = nullptr;
      if (slot == nullptr) {
        return true;  // an unknown key's value is skipped
      }
      if (!allowed) {
        return fail(std::string("\"") +
                    std::string(slot == &request.id       ? "id"
                                : slot == &request.action ? "action"
                                                          : "config") +
                    "\" must be a string or null");
      }
    }
    // A string moves into the slot. null resets it, so "id":null reads the same as an absent id.
    if (text != nullptr) {
      *slot = std::move(*text);
    } else {
      slot->reset();
    }
    return true;
  }

  bool open(bool array) {
    if (depth_ == 0) {
      topIsArray = array;
    } else if (depth_ == 1 && !member(nullptr, "a container", true)) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    // The parser emits balanced start and end events, so depth cannot go below 0 here.
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::set<std::string> keys_;
  std::optional<std::string>* field_ = nullptr;
};

// A JSON string, or null; escaped as nlohmann escapes (UTF-8 kept, invalid UTF-8 throws).
void appendText(std::string& out, const std::optional<std::string>& text) {
  // Strings that need escaping go through dump, which throws on invalid UTF-8. handle_request_line
  // catches that throw.
  if (!text) {
    out += "null";
    return;
  }
  // Printable ASCII without a quote or a backslash needs no escape (client ids are digits).
  const bool plain = std::all_of(text->begin(), text->end(),
                                 [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += *text;
    out += '"';
    return;
  }
  out += ordered_json(*text).dump();
}

// The answer's four members in their order, written straight into one line: no tree is built
// for it, as every request gets one.
std::string answerLine(const std::optional<std::string>& id, bool ok, const std::optional<std::string>& error,
                       const ordered_json& data) {
  std::string line;
  // 64 bytes covers the fixed members and a short error, and the id is added on top.
  line.reserve(64 + (id ? id->size() : 0));
  line += "{\"id\":";
  appendText(line, id);
  line += ok ? ",\"ok\":true,\"error\":" : ",\"ok\":false,\"error\":";
  appendText(line, error);
  line += ",\"data\":";
  // data is dumped compactly, and null data is written as the literal null.
  line += data.is_null() ? std::string("null") : data.dump();
  line += "}\n";
  return line;
}

std::string pongLine(const std::optional<std::string>& id) {
  std::string line;
  line.reserve(64 + (id ? id->size() : 0));
  line += "{\"id\":";
  appendText(line, id);
  // The whole tail is fixed text, so no data object is built for the frequent ping.
  line += ",\"ok\":true,\"error\":null,\"data\":{\"pong\":true}}\n";
  return line;
}

std::string startAnswer(CoreState& state, const Request& request, const Caller& caller) {
  auto refuse = [&](std::string text) { return answerLine(request.id, false, text, nullptr); };
  // Checks run cheapest first: presence, blankness, size, JSON shape, then policy. Each failure is
  // an ok:false answer, not a connection error.
  if (!request.config) {
    return refuse("missing config");
  }
  const std::string& config = *request.config;
  // A config of only spaces or U+00A0 trims to empty and is refused here.
  if (trim_unicode_whitespace(config).empty()) {
    return refuse("empty config");
  }
  // The size is counted in decoded bytes (limit 4194304), and it is checked before any JSON scan
  // of the text.
  if (config.size() > kMaxConfigBytes) {
    return refuse(std::string("config too large (") + std::to_string(config.size()) + " bytes)");
  }
  if (Status checked = check_config_json(config); !checked) {
    // The checker's detail is dropped, and the client gets only the generic text.
    return refuse("config is not valid JSON");
  }
  // The core runs privileged: a document that reaches beyond its folder or loopback gets nothing started.
  auto allowed = check_config_policy(config, state.options().workDir);
  if (!allowed) {
    log_line("start refused for " + caller.shown + ": " + allowed.error().shortForm());
    return refuse(allowed.error().shortForm());
  }
  const CheckedConfig& checked = allowed.value();
  // When the policy produced a rewritten document, the core gets that instead of the client's
  // text.
  Status started =
      start_core(state, checked.rewritten ? *checked.rewritten : config, caller, checked.ruleSets);
  if (!started && started.error().shortForm() == kNotOwnerText) {
    log_line("start refused for " + caller.shown + ": " + kNotOwnerText);
  }
  return started ? answerLine(request.id, true, std::nullopt, nullptr) : refuse(started.error().shortForm());
}

}  // namespace

// The front is decoded forward. The back steps over continuation bytes to the lead byte of the
// last character. For example, C2 A0 'x' E3 80 80 moves begin to 2 and end to 3, leaving "x".
std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!isUnicodeSpace(decodeAt(text, next))) {
      break;
    }
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t probe = start;
    if (!isUnicodeSpace(decodeAt(text, probe))) {
      break;
    }
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

Result<Request> deserialize_request(const std::string& text) {
  RequestReader reader;
  // Strict mode makes anything after the single value an error, and an empty text fails as a
  // syntax error at its position.
  bool parsed = json::sax_parse(text, &reader, json::input_format_t::json, true);
  if (!parsed) {
    return Error(reader.problem.empty() ? std::string("invalid JSON") : reader.problem);
  }
  // A short array such as ["1","ping"] triggers no callback error, so its length is checked only
  // after the parse.
  if (reader.topIsArray && reader.elements != 3) {
    return Error("the array form takes exactly three elements");
  }
  return reader.request;
}

Status check_config_json(const std::string& text) {
  std::string problem;
  if (!veltra::bounded::checkJson(text, &problem, {static_cast<int>(kMaxConfigDepth)})) {
    return Error(problem);
  }
  return {};
}

// Trace: {"id":"7","x":12} gives {"id":"*","*":#}. "id" is a known key and is kept, the value "7"
// is masked, the unknown key "x" is masked, and 12 becomes #.
std::string redacted_prefix(std::string_view line) {
  constexpr std::size_t kShown = 64;
  std::string out;
  std::size_t i = 0;
  while (i < line.size() && out.size() < kShown) {
    char c = line[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < line.size() && line[j] != '"') {
        // A backslash skips the next byte, so an escaped quote does not end the string.
        j += line[j] == '\\' ? 2 : 1;
      }
      // min keeps an unterminated string, or one ending in a backslash, inside the line. i then
      // passes the end and the scan stops.
      std::string_view content = line.substr(i + 1, std::min(j, line.size()) - i - 1);
      std::size_t after = j + 1;
      while (after < line.size() && (line[after] == ' ' || line[after] == '\t')) {
        ++after;
      }
      // A string counts as a key only when a colon follows, after spaces or tabs.
      bool isKey = after < line.size() && line[after] == ':';
      bool known = content == "id" || content == "action" || content == "config";
      out += isKey && known ? std::string("\"") + std::string(content) + "\"" : std::string("\"*\"");
      i = j + 1;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    auto isWord = [](char w) {
      return (w >= '0' && w <= '9') || (w >= 'a' && w <= 'z') || (w >= 'A' && w <= 'Z') || w == '_' ||
             w == '.' || w == '+' || w == '-';
    };
    if (isWord(c)) {
      // Bare words and numbers are shown as "#", JSON's own literals as they are.
      std::size_t j = i;
      while (j < line.size() && isWord(line[j])) {
        ++j;
      }
      std::string_view word = line.substr(i, j - i);
      out += word == "null" || word == "true" || word == "false" ? std::string(word) : std::string("#");
      i = j;
      continue;
    }
    // Bytes outside strings that are not printable ASCII, including each byte of a UTF-8 sequence,
    // become "?".
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      out += '?';
    }
    ++i;
  }
  // Because tokens are appended whole, the prefix can run a little past 64 characters. The full
  // length is added only when input is left over.
  if (i < line.size()) {
    out += std::string("... (") + std::to_string(line.size()) + " bytes)";
  }
  return out;
}

Result<std::string> handle_request_line(CoreState& state, std::string_view line, const CallerLookup& lookup) {
  // This runs before trimming, so the decodeAt calls in trim_unicode_whitespace only ever see
  // valid UTF-8.
  if (std::size_t bad = firstInvalidUtf8(line); bad != std::string_view::npos) {
    return Error(std::string("request is not valid UTF-8 (invalid byte at offset ") + std::to_string(bad) +
                 ")");
  }
  std::string trimmed = trim_unicode_whitespace(line);
  auto decoded = deserialize_request(trimmed);
  if (!decoded) {
    // A parse failure is returned as an Error rather than an answer line, and it carries only the
    // redacted shape of the line.
    return decoded.error().context(std::string("invalid request: ") + redacted_prefix(trimmed));
  }
  const Request& request = decoded.value();
  // An absent or null action becomes "", which falls through to "unknown action".
  const std::string action = request.action.value_or("");
  try {
    if (action == "ping") {
      return pongLine(request.id);
    }
    if (action == "status") {
      CoreSnapshot snap = state.snapshot();
      // ordered_json keeps insertion order, so data reads error, running, state.
      ordered_json data = ordered_json::object();
      data["error"] = snap.lastError ? ordered_json(*snap.lastError) : ordered_json(nullptr);
      data["running"] = snap.status == CoreStatus::Running;
      data["state"] = core_status_name(snap.status);
      return answerLine(request.id, true, std::nullopt, std::move(data));
    }
    if (action == "start" || action == "stop") {
      // The lookup is asked only here. Without one, the caller is taken to be the service itself.
      Result<Caller> caller = lookup ? lookup() : Result<Caller>(Caller::service());
      if (!caller) {
        log_line(action + " refused: " + caller.error().fullForm());
        // The full reason goes only to the log, and the client gets the fixed text.
        return answerLine(request.id, false, std::string(kUnknownCallerText), nullptr);
      }
      log_line(action + " asked by " + caller.value().shown);
      if (action == "start") {
        return startAnswer(state, request, caller.value());
      }
      Status stopped = stop_core(state, caller.value());
      if (!stopped && stopped.error().shortForm() == kNotOwnerText) {
        log_line("stop refused for " + caller.value().shown + ": " + kNotOwnerText);
      }
      return stopped ? answerLine(request.id, true, std::nullopt, nullptr)
                     : answerLine(request.id, false, stopped.error().shortForm(), nullptr);
    }
    return answerLine(request.id, false, std::string("unknown action"), nullptr);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("answer cannot be encoded");
  }
}

}  // namespace veltra::service
