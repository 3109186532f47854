// The log's redaction: one pass over the line that finds the names of secrets, the addresses and
// the path segments, and masks the values they carry. No expression runs on a line; a line
// without any of them costs one look at each character.

#include "common/app_logger.h"

#include <QString>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra {

namespace {

constexpr char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
constexpr bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
constexpr bool isAlpha(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
constexpr bool isAlnum(char16_t c) { return isDigit(c) || isAlpha(c); }
constexpr bool isHex(char16_t c) { return isDigit(c) || (lower(c) >= u'a' && lower(c) <= u'f'); }
constexpr int hexValue(char16_t c) { return isDigit(c) ? c - u'0' : lower(c) - u'a' + 10; }
// The characters of a name: "X-Auth-Token", "client_secret", "a.password".
constexpr bool isNameChar(char16_t c) { return isAlnum(c) || c == u'_' || c == u'-' || c == u'.'; }
constexpr bool isSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v';
}
// Where a path segment ends.
constexpr bool endsSegment(char16_t c) {
  return c == u'/' || c == u'?' || c == u'#' || isSpace(c) || c == u'\'' || c == u'"' || c == u'<' ||
         c == u'>';
}

// Letters and digits that never need an escape: "%6F" and "\u006f" are "o" to every reader.
bool isPlain(int v) {
  return (v < 0x80 && isAlnum(static_cast<char16_t>(v))) || v == '_' || v == '-' || v == '.' || v == '~';
}

// The line with needless escapes of plain characters undone (t%6Fken, \u0074oken, and the same
// escaped once more: t%256Fken, \\u0074oken), so that a name cannot hide behind them. A null
// text when there is nothing to undo.
QString withPlainEscapesUndone(const QString& text) {
  const char16_t* d = reinterpret_cast<const char16_t*>(text.constData());
  const int n = static_cast<int>(text.size());
  int first = -1;
  for (int i = 0; i < n; ++i) {
    if (d[i] == u'%' || d[i] == u'\\') {
      first = i;
      break;
    }
  }
  if (first < 0) return {};
  QString out;
  bool changed = false;
  out.reserve(n);
  out.append(QStringView(d, first));
  for (int i = first; i < n;) {
    if (d[i] == u'%' && i + 2 < n && isHex(d[i + 1]) && isHex(d[i + 2])) {
      const int v = hexValue(d[i + 1]) * 16 + hexValue(d[i + 2]);
      if (isPlain(v)) {
        out.append(QChar(v));
        i += 3;
        changed = true;
        continue;
      }
      if (v == 0x25 && i + 4 < n && isHex(d[i + 3]) && isHex(d[i + 4])) {
        const int w = hexValue(d[i + 3]) * 16 + hexValue(d[i + 4]);
        if (isPlain(w)) {
          out.append(QChar(w));
          i += 5;
          changed = true;
          continue;
        }
      }
    } else if (d[i] == u'\\') {
      int k = 0;
      while (i + k < n && d[i + k] == u'\\') ++k;
      // One backslash escapes in JSON; 2, 4, 8 are the same escape inside JSON texts in JSON.
      const int at = i + k;
      if ((k == 1 || k == 2 || k == 4 || k == 8) && at + 4 < n && d[at] == u'u' && isHex(d[at + 1]) &&
          isHex(d[at + 2]) && isHex(d[at + 3]) && isHex(d[at + 4])) {
        const int v = ((hexValue(d[at + 1]) * 16 + hexValue(d[at + 2])) * 16 + hexValue(d[at + 3])) * 16 +
                      hexValue(d[at + 4]);
        if (isPlain(v) && v != '.' && v != '~') {
          out.append(QChar(v));
          i = at + 5;
          changed = true;
          continue;
        }
      }
      out.append(QStringView(d + i, k));
      i += k;
      continue;
    }
    out.append(QChar(d[i]));
    ++i;
  }
  return changed ? out : QString();
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A name whose value is a secret. Compared in lower case without '-', '_' and '.': "X-Auth-Token",
// "client_secret", "authCode", "private-key", "jsessionid".
bool isSecretName(const char16_t* p, int len) {
  constexpr int kMax = 48;
  if (len < 2) return false;
  bool underscoreCode = false;  // "..._code": error and status codes too, as before
  if (len >= 5 && p[len - 5] == u'_' && lower(p[len - 4]) == u'c' && lower(p[len - 3]) == u'o' &&
      lower(p[len - 2]) == u'd' && lower(p[len - 1]) == u'e') {
    underscoreCode = true;
  }
  if (underscoreCode) return true;
  // Sorted by the last letter, so that most words are out after one comparison.
  const char16_t last = lower(p[len - 1]);
  const char16_t before = lower(p[len - 2]);
  if (before != u'-' && before != u'_' && before != u'.') {
    bool possible = false;
    switch (last) {
      case u'n':
        possible = before == u'e' || before == u'o';
        break;
      case u't':
        possible = before == u'e';
        break;
      case u'd':
        possible = before == u'r' || before == u'w' || before == u'i';
        break;
      case u'e':
        possible = before == u'd' || before == u's' || before == u'i';
        break;
      case u'r':
        possible = before == u'e' || before == u't';
        break;
      case u'y':
        possible = before == u'e';
        break;
      case u'k':
        possible = before == u's';
        break;
      case u'p':
        possible = before == u't';
        break;
      case u'h':
        possible = before == u't';
        break;
      default:
        break;
    }
    if (!possible) return false;
  }
  char folded[kMax];
  int m = 0;
  // Only the end decides, so a long name is read from its last characters.
  for (int i = std::max(0, len - kMax); i < len; ++i) {
    const char16_t c = p[i];
    if (c == u'-' || c == u'_' || c == u'.') continue;
    folded[m++] = static_cast<char>(lower(c));
  }
  const std::string_view f(folded, static_cast<std::size_t>(m));
  const auto anyTail = [f](std::initializer_list<std::string_view> tails) {
    for (std::string_view t : tails) {
      if (endsWith(f, t)) return true;
    }
    return false;
  };
  switch (last) {
    case u'n':
      return anyTail({"token", "authorization", "session"});
    case u't':
      return anyTail({"secret"});
    case u'd':
      return f == "sid" || anyTail({"password", "passwd", "pwd", "uuid", "sessionid", "sessid"});
    case u'e':
      if (f == "code") return true;
      if (endsWith(f, "code")) {
        const std::string_view head = f.substr(0, f.size() - 4);
        for (std::string_view k :
             {"auth", "verify", "verification", "email", "mail", "sms", "login", "access", "device",
              "activation", "reset", "confirm", "confirmation", "security", "pairing", "recovery"}) {
          if (endsWith(head, k)) return true;
        }
        return false;
      }
      return anyTail({"passphrase", "cookie"});
    case u'r':
      return f == "authstr" || anyTail({"verifier"});
    case u'y':
      if (f == "key") return true;
      if (endsWith(f, "key")) {
        const std::string_view head = f.substr(0, f.size() - 3);
        for (std::string_view k : {"private", "preshared", "api", "access", "secret", "client", "session",
                                   "signing", "master", "license", "encryption"}) {
          if (endsWith(head, k)) return true;
        }
      }
      return false;
    case u'k':
      return anyTail({"psk"});
    case u'p':
      return anyTail({"otp"});
    case u'h':
      return f == "auth";
  }
  return false;
}

// A path segment that names the one after it: /sub/<token>, /link/<token>.
bool namesNextSegment(const char16_t* p, int len) {
  char s[16];
  if (len < 1 || len > 15) return false;
  for (int i = 0; i < len; ++i) s[i] = static_cast<char>(lower(p[i]));
  const std::string_view v(s, static_cast<std::size_t>(len));
  static constexpr std::string_view kNames[] = {
      "token",   "tokens",  "auth",    "secret",  "secrets",   "key",          "keys",
      "apikey",  "api_key", "api-key", "sub",     "subscribe", "subscription", "link",
      "session", "reset",   "verify",  "confirm", "activate",
  };
  for (std::string_view k : kNames) {
    if (v == k) return true;
  }
  return false;
}

bool isProxyScheme(const char16_t* p, int len) {
  char s[16];
  if (len < 2 || len > 15) return false;
  for (int i = 0; i < len; ++i) s[i] = static_cast<char>(lower(p[i]));
  const std::string_view v(s, static_cast<std::size_t>(len));
  static constexpr std::string_view kSchemes[] = {"ss",       "ssr",       "vmess",  "vless", "trojan",
                                                  "hysteria", "hysteria2", "hy2",    "tuic",  "wireguard",
                                                  "wg",       "anytls",    "juicity"};
  for (std::string_view k : kSchemes) {
    if (v == k) return true;
  }
  return false;
}

class Masker {
 public:
  Masker(const char16_t* d, int n) : d_(d), n_(n) {}

  void run() {
    for (int i = 0; i < n_;) {
      const char16_t c = d_[i];
      if (c == u'-' && at(i, "-----BEGIN ", true)) privateKey(i);
      if (isNameChar(c)) {
        int end = i;
        while (end < n_ && isNameChar(d_[end])) ++end;
        word(i, end);
        i = end;
        continue;
      }
      if (c == u':' && i + 1 < n_ && (d_[i + 1] == u'/' || d_[i + 1] == u'\\')) {
        i = address(i);
        continue;
      }
      if (c == u'/') segment(i);
      ++i;
    }
  }

  std::vector<std::pair<int, int>>& ranges() { return ranges_; }

 private:
  void mask(int from, int to) {
    if (to > from) ranges_.emplace_back(from, to);
  }

  // The literal at i, in any case unless exact.
  bool at(int i, const char* literal, bool exact = false) const {
    const int len = static_cast<int>(std::strlen(literal));
    if (i < 0 || i + len > n_) return false;
    for (int k = 0; k < len; ++k) {
      const char16_t c = d_[i + k];
      const char16_t l = static_cast<char16_t>(literal[k]);
      if (exact ? c != l : lower(c) != lower(l)) return false;
    }
    return true;
  }
  int skipBlanks(int i) const {
    while (i < n_ && (d_[i] == u' ' || d_[i] == u'\t')) ++i;
    return i;
  }
  int skipSpace(int i) const {
    while (i < n_ && isSpace(d_[i])) ++i;
    return i;
  }
  int lineEnd(int i) const {
    while (i < n_ && d_[i] != u'\n' && d_[i] != u'\r') ++i;
    return i;
  }
  // The end of a text opened by the quote before i (its closing quote, backslash escapes
  // skipped); -1 when it is not closed on this line.
  int closingQuote(int i, char16_t quote, bool escapes) const {
    for (; i < n_ && d_[i] != u'\n' && d_[i] != u'\r'; ++i) {
      if (escapes && d_[i] == u'\\') {
        ++i;
        continue;
      }
      if (d_[i] == quote) return i;
    }
    return -1;
  }

  // A run of name characters at [from, to).
  void word(int from, int to) {
    int start = from;
    bool afterEscape = false;
    // What an escape before it ends with is not part of the name: %3Ftoken, \ncode.
    if (start > 0 && d_[start - 1] == u'%' && to - start >= 2 && isHex(d_[start]) && isHex(d_[start + 1])) {
      start += 2;
      afterEscape = true;
    } else if (start > 0 && d_[start - 1] == u'\\') {
      start += 1;
      afterEscape = true;
    }
    if (to - start < 2) return;
    const char16_t* p = d_ + start;
    const int len = to - start;
    if (len >= 20 && p[0] == u'e' && p[1] == u'y' && p[2] == u'J') {
      webToken(start, to);
      return;
    }
    if (len == 6 && at(start, "bearer")) {
      bearer(to);
      return;
    }
    const bool secret = isSecretName(p, len);
    if (secret) {
      if (quotedMember(start, to) || markupElement(start, to)) return;
      if (!afterEscape && (header(start, to) || colonValue(start, to))) return;
    }
    // name=value also for the last parts of a name: x-code=, a.sid= (a bare "key" only as the
    // whole name: public-key= is none).
    bool partSecret = secret;
    for (int k = start; !partSecret && k < to; ++k) {
      if ((d_[k] == u'-' || d_[k] == u'.') && k + 1 < to && !(to - k - 1 == 3 && at(k + 1, "key"))) {
        partSecret = isSecretName(d_ + k + 1, to - k - 1);
      }
    }
    if (partSecret) parameter(to);
  }

  // "name": "value", 'name': 'value', \"name\":\"value\", %22name%22%3A%22value%22, "name": 123.
  bool quotedMember(int start, int end) {
    if (start >= 1 && (d_[start - 1] == u'"' || d_[start - 1] == u'\'')) {
      const char16_t quote = d_[start - 1];
      int backslashes = 0;
      while (start - 2 - backslashes >= 0 && d_[start - 2 - backslashes] == u'\\') ++backslashes;
      if (quote == u'"' && backslashes > 0) return escapedMember(end);
      if (end >= n_ || d_[end] != quote) return false;
      int i = skipSpace(end + 1);
      if (i >= n_ || d_[i] != u':') return false;
      i = skipSpace(i + 1);
      if (i < n_ && d_[i] == quote) {
        const int close = closingQuote(i + 1, quote, true);
        mask(i + 1, close < 0 ? lineEnd(i + 1) : close);
        return true;
      }
      // A number: a numeric code or key. "code" alone is the answer's status.
      const bool statusCode = end - start == 4 && at(start, "code");
      if (quote == u'"' && !statusCode && i < n_ && (isDigit(d_[i]) || d_[i] == u'-')) {
        int j = d_[i] == u'-' ? i + 1 : i;
        while (j < n_ && isDigit(d_[j])) ++j;
        if (j > i + (d_[i] == u'-' ? 1 : 0)) mask(i, j);
        return true;
      }
      return false;
    }
    if (start >= 3 && at(start - 3, "%22") && at(end, "%22")) {
      int i = end + 3;
      const auto skipEncodedBlanks = [this](int k) {
        while (true) {
          if (k < n_ && d_[k] == u'+') {
            ++k;
          } else if (at(k, "%20")) {
            k += 3;
          } else {
            return k;
          }
        }
      };
      i = skipEncodedBlanks(i);
      if (!at(i, "%3A")) return false;
      i = skipEncodedBlanks(i + 3);
      if (!at(i, "%22")) return false;
      i += 3;
      int close = i;
      while (close < n_ && !at(close, "%22") && !isSpace(d_[close])) ++close;
      mask(i, close);
      return true;
    }
    return false;
  }

  // \"name\":\"value\" with any number of backslashes, inside a JSON text.
  bool escapedMember(int end) {
    int i = end;
    int k = 0;
    while (i + k < n_ && d_[i + k] == u'\\') ++k;
    if (k == 0 || i + k >= n_ || d_[i + k] != u'"') return false;
    i = skipSpace(i + k + 1);
    if (i >= n_ || d_[i] != u':') return false;
    i = skipSpace(i + 1);
    k = 0;
    while (i + k < n_ && d_[i + k] == u'\\') ++k;
    if (k == 0 || i + k >= n_ || d_[i + k] != u'"') return false;
    const int from = i + k + 1;
    int j = from;
    while (j < n_) {
      if (d_[j] == u'\\') {
        int run = 0;
        while (j + run < n_ && d_[j + run] == u'\\') ++run;
        if (j + run < n_ && d_[j + run] == u'"') break;
        j += run;
        continue;
      }
      ++j;
    }
    mask(from, j);
    return true;
  }

  // <name>value</name>
  bool markupElement(int start, int end) {
    if (start < 1 || d_[start - 1] != u'<' || end >= n_ || d_[end] != u'>') return false;
    int j = end + 1;
    while (j < n_ && d_[j] != u'<') ++j;
    mask(end + 1, j);
    return true;
  }

  // Authorization: ..., Cookie: ...: the rest of the header, whatever its scheme.
  bool header(int start, int end) {
    const int len = end - start;
    const bool named = (len == 13 && at(start, "authorization")) ||
                       (len == 19 && at(start, "proxy-authorization")) || (len == 6 && at(start, "cookie")) ||
                       (len == 10 && at(start, "set-cookie"));
    if (!named) return false;
    int i = skipBlanks(end);
    if (i >= n_ || d_[i] != u':') return false;
    i = skipBlanks(i + 1);
    int j = i;
    while (j < n_ && d_[j] != u'\n' && d_[j] != u'\r' && d_[j] != u'\'' && d_[j] != u'"') ++j;
    mask(i, j);
    return true;
  }

  // name: value in a header or YAML (not "name": ..., which is JSON's).
  bool colonValue(int start, int end) {
    if (start > 0 && (d_[start - 1] == u'"' || d_[start - 1] == u'\\')) return false;
    // user:password@ of an address is the address's to mask.
    if (start > 1 && d_[start - 1] == u'/' && d_[start - 2] == u'/') return false;
    int i = skipBlanks(end);
    if (i >= n_ || d_[i] != u':') return false;
    if (i + 1 < n_ && (d_[i + 1] == u'/' || d_[i + 1] == u'\\')) return false;  // an address
    i = skipBlanks(i + 1);
    if (i >= n_ || isSpace(d_[i]) || d_[i] == u'{' || d_[i] == u'[') return false;
    if (d_[i] == u'"' || d_[i] == u'\'') {
      const int close = closingQuote(i + 1, d_[i], false);
      if (close < 0) return false;
      mask(i + 1, close);
      return true;
    }
    int j = i;
    while (j < n_ && !isSpace(d_[j]) && d_[j] != u',' && d_[j] != u';' && d_[j] != u'\'' && d_[j] != u'"' &&
           d_[j] != u'}' && d_[j] != u']' && d_[j] != u'&') {
      ++j;
    }
    mask(i, j);
    return j > i;
  }

  // name=value in an address, a form or free text; also "name = value" and name%3Dvalue.
  void parameter(int end) {
    int i = skipBlanks(end);
    if (i < n_ && d_[i] == u'=') {
      ++i;
      if (i < n_ && d_[i] == u'=') return;  // a comparison
    } else if (at(i, "%3D")) {
      i += 3;
    } else if (at(i, "%253D")) {
      i += 5;
    } else {
      return;
    }
    i = skipBlanks(i);
    if (i < n_ && (d_[i] == u'"' || d_[i] == u'\'')) {
      const int close = closingQuote(i + 1, d_[i], false);
      if (close >= 0) {
        mask(i + 1, close);
        return;
      }
    }
    int j = i;
    while (j < n_) {
      const char16_t c = d_[j];
      if (isSpace(c) || c == u'\'' || c == u'"' || c == u'<' || c == u'>') break;
      if (at(j, "%26") || at(j, "%23")) break;
      // '&' and '#' belong to the value unless another name=value follows them.
      if ((c == u'&' || c == u'#') && nextParameterAt(j + 1)) break;
      ++j;
    }
    mask(i, j);
  }
  bool nextParameterAt(int i) const {
    const int from = i;
    for (; i < n_; ++i) {
      const char16_t c = d_[i];
      if (i > from && (c == u'=' || at(i, "%3D"))) return true;
      if (!(isNameChar(c) || c == u'%' || c == u'[' || c == u']')) return false;
    }
    return false;
  }

  // Bearer <value>, also written Bearer%20<value> or Bearer+<value>.
  void bearer(int end) {
    int i = end;
    const int from = i;
    while (i < n_) {
      if (d_[i] == u' ' || d_[i] == u'\t' || d_[i] == u'+') {
        ++i;
      } else if (at(i, "%20")) {
        i += 3;
      } else {
        break;
      }
    }
    if (i == from) return;
    int j = i;
    while (j < n_ && (isAlnum(d_[j]) || d_[j] == u'.' || d_[j] == u'_' || d_[j] == u'~' || d_[j] == u'+' ||
                      d_[j] == u'/' || d_[j] == u'=' || d_[j] == u'-' || d_[j] == u'%')) {
      ++j;
    }
    mask(i, j);
  }

  // A signed web token (three base64url parts, the first a JSON header): masked wherever it is.
  void webToken(int start, int end) {
    int dots = 0;
    int firstDot = -1;
    for (int k = start; k < end; ++k) {
      if (d_[k] == u'.') {
        if (firstDot < 0) firstDot = k;
        ++dots;
      } else if (!(isAlnum(d_[k]) || d_[k] == u'_' || d_[k] == u'-')) {
        return;
      }
    }
    if (dots >= 2 && firstDot - start >= 10) mask(start, end);
  }

  // scheme:// (or scheme:/, or with backslashes): a proxy link carries its credentials everywhere
  // after the scheme; any other address the user part. Returns where to go on: after a proxy
  // link, else just after the colon.
  int address(int colon) {
    int s = colon;
    while (s > 0 && (isAlnum(d_[s - 1]) || d_[s - 1] == u'+' || d_[s - 1] == u'.' || d_[s - 1] == u'-')) --s;
    while (s < colon && !isAlpha(d_[s])) ++s;
    int i = colon + 1;
    if (s == colon) return i;
    while (i < n_ && (d_[i] == u'/' || d_[i] == u'\\')) ++i;
    if (isProxyScheme(d_ + s, colon - s) && (s == 0 || !(isAlnum(d_[s - 1]) || d_[s - 1] == u'+'))) {
      int j = i;
      while (j < n_ && !isSpace(d_[j]) && d_[j] != u'\'' && d_[j] != u'"' && d_[j] != u'<' && d_[j] != u'>')
        ++j;
      mask(i, j);
      return j;
    }
    int at = -1;
    int j = i;
    for (; j < n_; ++j) {
      const char16_t c = d_[j];
      if (c == u'/' || c == u'\\' || c == u'?' || c == u'#' || isSpace(c) || c == u'\'' || c == u'"' ||
          c == u'<' || c == u'>') {
        break;
      }
      if (c == u'@') at = j;
    }
    if (at > i) {
      int userEnd = i;
      while (userEnd < at && d_[userEnd] != u':') ++userEnd;
      // user:password@ keeps the user; a lone user part may be a token itself.
      mask(userEnd < at ? userEnd + 1 : i, at);
    }
    // What follows is read as any text: a name, another address.
    return colon + 1;
  }

  // The segment after the slash at i: a token after a segment that names it, or one that looks
  // random (long, or mixing cases and digits, or a long hexadecimal number).
  void segment(int slash) {
    const int from = slash + 1;
    int to = from;
    while (to < n_ && !endsSegment(d_[to])) ++to;
    if (to == from) return;
    int before = slash;
    while (before > 0 && !endsSegment(d_[before - 1])) --before;
    if (before > 0 && d_[before - 1] == u'/' && namesNextSegment(d_ + before, slash - before)) {
      mask(from, to);
      return;
    }
    if (looksRandom(d_ + from, to - from)) mask(from, to);
  }

  // -----BEGIN ... PRIVATE KEY-----, whole or cut off: everything after the first line.
  void privateKey(int i) {
    int k = i + 11;
    while (k < n_ && ((d_[k] >= u'A' && d_[k] <= u'Z') || isDigit(d_[k]) || d_[k] == u' ')) {
      if (at(k, "PRIVATE KEY-----", true)) break;
      ++k;
    }
    if (!at(k, "PRIVATE KEY-----", true)) return;
    const int from = k + 16;
    if (at(from, "***", true)) return;  // redacted already
    int end = n_;
    for (int j = from; j + 9 <= n_; ++j) {
      if (!at(j, "-----END ", true)) continue;
      int e = j + 9;
      while (e < n_ && !at(e, "PRIVATE KEY-----", true) &&
             ((d_[e] >= u'A' && d_[e] <= u'Z') || isDigit(d_[e]) || d_[e] == u' ')) {
        ++e;
      }
      if (at(e, "PRIVATE KEY-----", true)) {
        end = e + 16;
        break;
      }
    }
    mask(from, end);
  }

 public:
  static bool looksRandom(const char16_t* p, int len) {
    if (len < 20) return false;
    bool upper = false, lowerCase = false, digit = false, hexOnly = true, plain = true, padded = true;
    int hexDigits = 0;
    for (int i = 0; i < len; ++i) {
      const char16_t c = p[i];
      const bool hex = isHex(c);
      upper = upper || (c >= u'A' && c <= u'Z');
      lowerCase = lowerCase || (c >= u'a' && c <= u'z');
      digit = digit || isDigit(c);
      if (hex) ++hexDigits;
      hexOnly = hexOnly && (hex || c == u'-');
      const bool urlSafe = isAlnum(c) || c == u'_' || c == u'~' || c == u'-';
      plain = plain && urlSafe;
      padded = padded && (urlSafe || c == u'=' || c == u'+');
    }
    if (plain && len >= 32) return true;
    if (padded && upper && lowerCase && digit) return true;
    return hexOnly && hexDigits >= 16 && digit && (upper || lowerCase);
  }

 private:
  const char16_t* d_;
  int n_;
  std::vector<std::pair<int, int>> ranges_;
};

}  // namespace

bool AppLogger::namesNextSegment(QStringView segment) {
  return veltra::namesNextSegment(reinterpret_cast<const char16_t*>(segment.data()),
                                  static_cast<int>(segment.size()));
}

bool AppLogger::looksLikeToken(QStringView segment) {
  return Masker::looksRandom(reinterpret_cast<const char16_t*>(segment.data()),
                             static_cast<int>(segment.size()));
}

QString AppLogger::redact(const QString& text) {
  const QString undone = withPlainEscapesUndone(text);
  const QString& line = undone.isNull() ? text : undone;
  Masker masker(reinterpret_cast<const char16_t*>(line.constData()), static_cast<int>(line.size()));
  masker.run();
  auto& ranges = masker.ranges();
  if (ranges.empty()) return text;
  std::sort(ranges.begin(), ranges.end());
  QString out;
  out.reserve(line.size());
  int done = 0;
  for (std::size_t k = 0; k < ranges.size();) {
    const int from = ranges[k].first;
    int to = ranges[k].second;
    for (++k; k < ranges.size() && ranges[k].first <= to; ++k) to = std::max(to, ranges[k].second);
    out.append(QStringView(line).mid(done, from - done));
    out.append(QLatin1String("***"));
    done = to;
  }
  out.append(QStringView(line).mid(done));
  return out;
}

}  // namespace veltra
