/*
 * Builds the application's argument list from argv, putting an empty string in place of any
 * argument that fails a strict UTF-8 check, and reads the running program's path from
 * /proc/self/exe.
 */
#include "posix_runner.h"

#include <unistd.h>

namespace veltra::runner {

std::vector<std::string> CollectAppArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    // A null entry counts as an empty argument, so the positions of the later ones stay the same.
    std::string text = argv[i] == nullptr ? std::string() : std::string(argv[i]);
    arguments.push_back(IsValidUtf8(text) ? text : std::string());
  }
  return arguments;
}

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    unsigned long code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The sequence must fit: a lead byte at index 4 of a 5-byte text that needs one continuation
    // gives 4 + 1 >= 5, so the text is rejected.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string ProgramPath() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // A failed read gives an empty path, and so does a link that fills the whole 4096-byte buffer,
  // because it may have been cut short.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::string();
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace veltra::runner
