#include "veltra/platform/owner_only_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace veltra::platform {

bool restrictFolderToUser(const std::string& folder, std::string* error) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = "not a folder: " + folder;
    return false;
  }
  if (::chmod(folder.c_str(), S_IRWXU) != 0) {
    if (error) *error = std::string("chmod failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace veltra::platform
