// Handing a file or folder to the desktop: refusals everywhere; on Windows (under Wine) a
// batch file handed over through ShellExecuteExW really runs, with its own folder's marker.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "veltra/platform/desktop_open.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using veltra::platform::openPageInBrowser;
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
  EXPECT_EQ(openPageInBrowser(missing.string()).error, "no such file or folder");
  EXPECT_EQ(openPageInBrowser("page.html").error, "not an absolute path");
}

#ifndef _WIN32
namespace {

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool waitForFile(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fs::exists(path);
}

}  // namespace

// The opener of a page is left to run (it may be the browser itself): the call returns while it
// still runs, in a session of its own, holding none of our descriptors.
TEST(DesktopOpen, APageGoesToAnOpenerThatRunsOnItsOwn) {
  const fs::path dir = fs::temp_directory_path() / ("veltra-page-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path page = dir / "page.html";
  std::ofstream(page) << "<!DOCTYPE html>";
  const fs::path report = dir / "report";
  const fs::path release = dir / "release";
  const fs::path opener = dir / "opener";
  // It reports what it was given, its session, where its standard streams lead and the
  // descriptors it holds (the shell's own among them), and stays until it is let go or its
  // folder goes (or a minute has passed).
  std::ofstream(opener) << "#!/bin/sh\n"
                           "out='"
                        << (dir / "report.new").string()
                        << "'\n"
                           "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                           "fds=$(ls /proc/$$/fd)\n"
                           "echo \"$*\" > \"$out\"\nps -o sid= -p $$ >> \"$out\"\n"
                           "echo \"$streams\" >> \"$out\"\necho \"$fds\" >> \"$out\"\n"
                           "mv \"$out\" '"
                        << report.string()
                        << "'\n"
                           "i=0\nwhile [ ! -e '"
                        << release.string() << "' ] && [ -d '" << dir.string()
                        << "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
  fs::permissions(opener, fs::perms::owner_all);
  // A descriptor of ours that a careless start would hand on.
  const int opened = ::open(page.c_str(), O_RDONLY);
  ASSERT_GE(opened, 0);
  // At a number the shell does not use for its own.
  const int ours = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(ours, 200);

  veltra::platform::setDesktopOpenerForTesting(opener.string());
  const auto started = openPageInBrowser(page.string());
  veltra::platform::setDesktopOpenerForTesting({});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(waitForFile(report));
  std::ofstream(release) << "";
  ::close(ours);
  std::istringstream lines(readText(report));
  std::string given, session, fd;
  std::getline(lines, given);
  std::getline(lines, session);
  std::vector<std::string> streams(3), fds;
  for (std::string& stream : streams) std::getline(lines, stream);
  while (std::getline(lines, fd)) fds.push_back(fd);
  EXPECT_EQ(given, page.string());
  EXPECT_NE(std::stol(session), static_cast<long>(::getsid(0))) << "a session of its own";
  EXPECT_EQ(streams, std::vector<std::string>(3, "/dev/null"));
  for (const std::string& f : fds) EXPECT_NE(f, std::to_string(ours)) << readText(report);

  // A program that cannot be started is reported.
  veltra::platform::setDesktopOpenerForTesting((dir / "no-such-opener").string());
  const auto missing = openPageInBrowser(page.string());
  veltra::platform::setDesktopOpenerForTesting({});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("could not be started"), std::string::npos) << missing.error;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
#endif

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
