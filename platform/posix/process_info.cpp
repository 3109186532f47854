/*
 * Locates the running program's file through the /proc/self/exe link and derives its folder; paths
 * use '/' as the separator.
 */
#include "veltra/platform/process_info.h"

#include <climits>
#include <unistd.h>

namespace veltra::platform {

std::string executablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) {
    return {};
  }
  return std::string(buffer, static_cast<size_t>(n));
}

std::string executableDir() {
  std::string path = executablePath();
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) {
    return {};
  }
  // A program at the root, such as /tool, gives "/" rather than an empty folder.
  return pos == 0 ? std::string("/") : path.substr(0, pos);
}

char nativeSeparator() { return '/'; }

}  // namespace veltra::platform
