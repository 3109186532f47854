// A test program that leaves things in its temporary folder (TMPDIR), as tests do: a file, a
// folder its owner may no longer write to, a link out of it; it fails when asked to
// (VELTRA_PROBE_FAIL). What it left must be gone when it ends, either way.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

TEST(TempFolder, WhatATestLeavesThere) {
  const char* tmp = std::getenv("TMPDIR");
  ASSERT_NE(tmp, nullptr);
  const fs::path here(tmp);
  std::ofstream(here / "left.txt") << "left";
  fs::create_directories(here / "locked" / "inner");
  std::ofstream(here / "locked" / "inner" / "file") << "x";
  fs::permissions(here / "locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(here / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory_symlink(fs::current_path(), here / "link-out");
  if (std::getenv("VELTRA_PROBE_FAIL") != nullptr) FAIL() << "failing as asked";
}
