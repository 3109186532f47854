// Handing a file or folder to the desktop: refusals everywhere; on Windows (under Wine) a
// batch file handed over through ShellExecuteExW really runs, with its own folder's marker.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "veltra/platform/desktop_open.h"

namespace fs = std::filesystem;
using veltra::platform::openWithDesktop;

#ifdef _WIN32
namespace {

fs::path freshFolder(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(std::rand()));
  fs::create_directories(dir);
  return dir;
}

}  // namespace
#endif

TEST(DesktopOpen, RefusesRelativeEmptyAndMissingPaths) {
  for (const std::string& path : {std::string(), std::string("relative/file.exe"), std::string("file.exe")}) {
    const auto result = openWithDesktop(path);
    EXPECT_FALSE(result.ok) << path;
    EXPECT_EQ(result.error, "not an absolute path") << path;
  }
  const fs::path missing = fs::temp_directory_path() / "veltra-no-such-file-7c1e.exe";
  const auto result = openWithDesktop(missing.string());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "no such file or folder");
}

#ifdef _WIN32
TEST(DesktopOpen, HandsABatchFileToTheShellWhichRunsIt) {
  const fs::path dir = freshFolder("veltra-open");
  // A name with a blank and an ampersand: nothing reads the path as a command line.
  const fs::path script = dir / "veltra service & install.bat";
  {
    std::ofstream out(script);
    out << "@echo off\r\necho done> \"%~dp0marker.txt\"\r\n";
  }
  const auto result = openWithDesktop(script.string());
  ASSERT_TRUE(result.ok) << result.error;
  const fs::path marker = dir / "marker.txt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(marker));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
#endif
