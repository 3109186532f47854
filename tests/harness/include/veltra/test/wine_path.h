#pragma once

// Wine as tests and benchmarks run it from the Linux side. Header-only.

#include <filesystem>
#include <string>

namespace veltra::test {

inline constexpr const char* kWine64 = "/usr/lib/wine/wine64";

// A Linux path as Windows programs under Wine name it: Z: is the Unix root in every prefix.
inline std::string wineWindowsPath(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

}  // namespace veltra::test
