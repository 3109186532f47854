#include "utils/ping_command.h"

#include <limits>
#include <regex>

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
  static const std::regex pattern("[=<]\\s*(\\d+)\\s*ms", std::regex::icase);
  std::smatch match;
  if (!std::regex_search(output, match, pattern)) {
    return std::nullopt;
  }
  return digitsToMs(match[1].str());
}

std::optional<int> parsePosixPingMilliseconds(const std::string& output) {
  static const std::regex pattern("time[=<]\\s*(\\d+)(?:\\.\\d+)?\\s*ms", std::regex::icase);
  std::smatch match;
  if (!std::regex_search(output, match, pattern)) {
    return std::nullopt;
  }
  return digitsToMs(match[1].str());
}

}  // namespace veltra
