#include "utils/ping_command.h"

#include <limits>

namespace veltra {

namespace {

std::optional<int> digitsToMs(const std::string& digits) {
  long long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
  }
  return value == 0 ? 1 : static_cast<int>(value);
}

// The figures are read by a plain scan: std::regex's search recurses once per character
// matched, so a long run of blanks or digits in the tool's output would exhaust the stack.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(const std::string& text, std::size_t at, const char* word) {
  for (std::size_t k = 0; word[k] != '\0'; ++k) {
    if (at + k >= text.size() || lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

// After "=" or "<": blanks, digits, an optional fraction (when allowed), blanks and "ms".
// Nothing when the text there is not of that form; the digits' own overflow gives nothing too.
// i ends where the reading stopped: no "=", "<" or "time" lies before it, so the caller's
// search goes on from there and stays linear.
std::optional<std::optional<int>> readMilliseconds(const std::string& text, std::size_t& i, bool fraction) {
  while (i < text.size() && isBlank(text[i])) ++i;
  const std::size_t digitsStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == digitsStart) return std::nullopt;
  const std::size_t digitsEnd = i;
  if (fraction && i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
  }
  while (i < text.size() && isBlank(text[i])) ++i;
  if (!startsWithNoCase(text, i, "ms")) return std::nullopt;
  return digitsToMs(text.substr(digitsStart, digitsEnd - digitsStart));
}

}  // namespace

bool isSafePingHost(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '/') {
    return false;
  }
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '_' || c == '%';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> pingArguments(const std::string& host, bool windows) {
  if (!isSafePingHost(host)) {
    return std::nullopt;
  }
  if (windows) {
    return std::vector<std::string>{"-n", "1", "-w", "2000", host};
  }
  return std::vector<std::string>{"-n", "-c", "1", "-W", "2", host};
}

std::optional<int> parsePingMilliseconds(const std::string& output) {
  std::size_t i = 0;
  while (i < output.size()) {
    if (output[i] != '=' && output[i] != '<') {
      ++i;
      continue;
    }
    ++i;
    if (auto ms = readMilliseconds(output, i, false)) return *ms;
  }
  return std::nullopt;
}

std::optional<int> parsePosixPingMilliseconds(const std::string& output) {
  std::size_t i = 0;
  while (i + 5 <= output.size()) {
    if (!startsWithNoCase(output, i, "time") || (output[i + 4] != '=' && output[i + 4] != '<')) {
      ++i;
      continue;
    }
    i += 5;
    if (auto ms = readMilliseconds(output, i, true)) return *ms;
  }
  return std::nullopt;
}

}  // namespace veltra
