#pragma once

// A small empty file system for the cases of a disk that fills up: mounted here on Linux (the
// tests run as root), named by VELTRA_TEST_FULL_DIR under Wine (cmake/wine-full-disk.sh mounts
// it). available() is false when neither is to be had; the test then skips.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace veltra::test {

class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& mountPoint) {
#ifdef _WIN32
    (void)mountPoint;
    if (const char* named = std::getenv("VELTRA_TEST_FULL_DIR"); named != nullptr && *named != '\0') {
      folder_ = named;
    }
#else
    std::error_code ec;
    std::filesystem::create_directories(mountPoint, ec);
    if (::mount("veltra-full", mountPoint.c_str(), "tmpfs", 0, "size=64k") == 0) {
      folder_ = mountPoint;
      mounted_ = true;
    }
#endif
  }
  ~SmallDisk() {
    makeRoom();
#ifndef _WIN32
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
#endif
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return !folder_.empty(); }
  const std::filesystem::path& folder() const { return folder_; }

  // Takes every block that is left.
  void fill() const {
    std::ofstream filler(folder_ / "filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  void makeRoom() const {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove(folder_ / "filler", ec);
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace veltra::test
