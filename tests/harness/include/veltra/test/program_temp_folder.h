#pragma once

// Every test program gets a temporary folder of its own: TMPDIR names a new folder under the
// one given (the system's), so that whatever its tests and the programs they start make there
// (QTemporaryDir, mkdtemp, Qt's runtime folder) lies in it; the folder goes, with all it holds,
// when the program's tests have run, whether they passed or failed. On Windows (under Wine) the
// temporary folder is the prefix's own, which the test command removes.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltra::test {

class ProgramTempFolder {
 public:
  ProgramTempFolder() {
#ifndef _WIN32
    const char* given = std::getenv("TMPDIR");
    std::string pattern =
        std::string(given != nullptr && given[0] == '/' ? given : "/tmp") + "/veltra-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;  // the tests then use the folder given
    // As open as the system's temporary folder: tests that run a part as another user (setpriv)
    // make their folders in it for that user to reach.
    if (::chmod(pattern.c_str(), 01777) != 0) {
      ::rmdir(pattern.c_str());
      return;
    }
    path_ = pattern;
    ::setenv("TMPDIR", path_.c_str(), 1);
#endif
  }
  ~ProgramTempFolder() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (!ec) return;
    // A folder that a test left without its owner's rights: given them back, then once more.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      if (!it->is_symlink(ignored) && it->is_directory(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ec);
  }
  ProgramTempFolder(const ProgramTempFolder&) = delete;
  ProgramTempFolder& operator=(const ProgramTempFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace veltra::test
