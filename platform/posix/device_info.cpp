/*
 * Fills a DeviceInfo from the host name and from the os-release and machine-id files, keeping each
 * value only when bounded accepts it. readDeviceInfo reads the os-release file, or the fallback
 * path when the first gives nothing, parses it with parseOsRelease and unquote, and takes
 * PRETTY_NAME (else NAME) and VERSION_ID from it. The package info beside it has a fixed name and
 * the build-time version.
 */
#include "veltra/platform/device_info.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace veltra::platform {

namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  // At most kMaxFileBytes are read and a longer file is cut there. A missing or unreadable file
  // gives "", which readDeviceInfo treats as absent.
  std::string text(kMaxFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string trim(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A value is kept only when it is short and free of control characters.
std::string bounded(const std::string& s) {
  if (s.size() > kMaxDeviceValueLength) {
    return {};
  }
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      return {};
    }
  }
  return s;
}

// os-release lines are KEY=value with shell-style quoting.
std::string unquote(const std::string& raw) {
  std::string v = trim(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // Inside double quotes a backslash takes the next character literally, unless that character
      // is the closing quote: "a\"b" gives a"b. Inside single quotes backslashes stay as they are.
      if (q == '"' && v[i] == '\\' && i + 2 < v.size()) {
        out += v[++i];
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return v;
}

std::map<std::string, std::string> parseOsRelease(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    // Lines without "=" or with an empty key are skipped, and a key that comes again overwrites
    // the earlier value.
    if (eq == std::string::npos || eq == 0) continue;
    out[line.substr(0, eq)] = unquote(line.substr(eq + 1));
  }
  return out;
}

}  // namespace

DeviceInfo readDeviceInfo(const DeviceInfoFiles& files) {
  DeviceInfo info;
  try {
    char host[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte stays a terminator even
    // when a long name is cut without one.
    if (::gethostname(host, sizeof(host) - 1) == 0) {
      info.computerName = bounded(host);
    }
    std::string osRelease = readSmallFile(files.osRelease);
    if (osRelease.empty()) {
      osRelease = readSmallFile(files.osReleaseFallback);
    }
    const auto fields = parseOsRelease(osRelease);
    auto field = [&](const char* key) {
      const auto it = fields.find(key);
      return it == fields.end() ? std::string() : bounded(it->second);
    };
    info.productName = field("PRETTY_NAME");
    if (info.productName.empty()) {
      info.productName = field("NAME");
    }
    info.displayVersion = field("VERSION_ID");
    // The trailing line feed of machine-id is trimmed first, since bounded would reject it as a
    // control character.
    info.machineId = bounded(trim(readSmallFile(files.machineId)));
  } catch (...) {
    // What was read so far stands.
  }
  return info;
}

DeviceInfo readDeviceInfo() { return readDeviceInfo(DeviceInfoFiles{}); }

PackageInfo readPackageInfo() { return {VELTRA_PRODUCT_VERSION, "veltra"}; }

}  // namespace veltra::platform
