/*
 * Checks the platform layer's process facts, environment variables, library loading and path rules
 * against the running system. Helper libraries are found beside the test program through
 * besideProgram, using names given as build-time macros. A library is opened first and its symbols
 * are looked up afterwards, and each failure is expected to leave a non-empty error text. Cases
 * differ between Windows and other systems where their rules differ.
 */
#include <gtest/gtest.h>

#include <string>

#include "veltra/platform/dynamic_library.h"
#include "veltra/platform/env.h"
#include "veltra/platform/process_info.h"

namespace vp = veltra::platform;

namespace {

// Joins the program's folder and the name with the native separator, which gives openAbsolute the
// absolute path it requires.
std::string besideProgram(const std::string& name) {
  return vp::executableDir() + vp::nativeSeparator() + name;
}

}  // namespace

TEST(ProcessInfo, ProgramPathIsAbsoluteAndNamesThisProgram) {
  std::string path = vp::executablePath();
  EXPECT_TRUE(vp::isAbsolutePath(path)) << path;
  EXPECT_NE(path.find("platform_tests"), std::string::npos) << path;
  // The program's folder must be a leading part of its path.
  EXPECT_EQ(path.substr(0, vp::executableDir().size()), vp::executableDir());
}

TEST(Environment, SetReadAndRemoveKeepEmptyApartFromAbsent) {
  const std::string name = "VELTRA_PLATFORM_TEST_VAR";
  // The value holds non-ASCII bytes and a blank, so it must come back byte for byte.
  ASSERT_TRUE(vp::setEnv(name, "caf\xC3\xA9 value"));
  EXPECT_EQ(vp::getEnv(name), std::optional<std::string>("caf\xC3\xA9 value"));
  ASSERT_TRUE(vp::unsetEnv(name));
  // After removal the result is nullopt rather than an empty string, which keeps absent apart from
  // empty.
  EXPECT_EQ(vp::getEnv(name), std::nullopt);
#ifndef _WIN32  // Windows has no empty variables: setting "" removes it.
  ASSERT_TRUE(vp::setEnv(name, ""));
  EXPECT_EQ(vp::getEnv(name), std::optional<std::string>(""));
  vp::unsetEnv(name);
#endif
}

TEST(DynamicLibrary, LoadsByAbsolutePathAndResolvesSymbols) {
  std::string error;
  auto lib = vp::DynamicLibrary::openAbsolute(besideProgram(VELTRA_TEST_SYMBOLS_FILE), &error);
  ASSERT_TRUE(lib.isOpen()) << error;
  // The symbol is cast to a function that takes no arguments and returns int, so that it can be
  // called.
  auto answer = reinterpret_cast<int (*)()>(lib.symbol("veltra_test_answer", &error));
  ASSERT_NE(answer, nullptr) << error;
  EXPECT_EQ(answer(), 42);

  error.clear();
  EXPECT_EQ(lib.symbol("veltra_test_missing", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

#ifdef VELTRA_TEST_UNRESOLVED_FILE
TEST(DynamicLibrary, BindingAtLoadRefusesAMissingFunctionThatBindingOnFirstCallLeavesUntilCalled) {
  const std::string path = besideProgram(VELTRA_TEST_UNRESOLVED_FILE);
  std::string error;
  // The default binding resolves at load, so the open fails and the error names the undefined
  // function. With onFirstCall the open succeeds and a function that does not need it still runs.
  auto eager = vp::DynamicLibrary::openAbsolute(path, &error);
  EXPECT_FALSE(eager.isOpen());
  EXPECT_NE(error.find("veltra_test_defined_nowhere"), std::string::npos) << error;

  error.clear();
  auto lazy = vp::DynamicLibrary::openAbsolute(path, &error, vp::DynamicLibrary::Binding::onFirstCall);
  ASSERT_TRUE(lazy.isOpen()) << error;
  auto answer = reinterpret_cast<int (*)()>(lazy.symbol("veltra_test_answer", &error));
  ASSERT_NE(answer, nullptr) << error;
  EXPECT_EQ(answer(), 42);
}
#endif

TEST(DynamicLibrary, FailuresCarryTheSystemsText) {
  struct Case {
    std::string path;
    bool absolute;
  };
  const Case cases[] = {
      {besideProgram("no_such_library_here.bin"), true},
      {VELTRA_TEST_SYMBOLS_FILE, false},  // relative: refused even though it would resolve
  };
  for (const auto& c : cases) {
    std::string error;
    auto lib = vp::DynamicLibrary::openAbsolute(c.path, &error);
    EXPECT_FALSE(lib.isOpen()) << c.path;
    EXPECT_FALSE(error.empty()) << c.path;
    // Both cases must fail with some text, and only the relative path must say "relative".
    if (!c.absolute) {
      EXPECT_NE(error.find("relative"), std::string::npos) << error;
    }
  }
}

TEST(DynamicLibrary, SystemSearchTakesBareNamesOnlyAndSkipsTheCurrentFolder) {
  std::string error;
  // A name with a folder in it is not a system library name.
  EXPECT_FALSE(
      vp::DynamicLibrary::openFromSystem(std::string("x") + vp::nativeSeparator() + "y", &error).isOpen());
  // The test library lies beside the program, not in a system folder, and the current folder is not searched.
  error.clear();
#ifdef _WIN32
  // The program's own folder is part of the safe search on Windows.
  EXPECT_TRUE(vp::DynamicLibrary::openFromSystem(VELTRA_TEST_SYMBOLS_FILE, &error).isOpen()) << error;
#else
  // Outside Windows the bare name is not found, because the library lies only beside the program.
  EXPECT_FALSE(vp::DynamicLibrary::openFromSystem(VELTRA_TEST_SYMBOLS_FILE, &error).isOpen());
  EXPECT_FALSE(error.empty());
#endif
}

TEST(PathRules, AbsoluteFormsOfThisSystem) {
#ifdef _WIN32
  EXPECT_TRUE(vp::isAbsolutePath("C:\\x"));
  EXPECT_TRUE(vp::isAbsolutePath("c:/x"));
  EXPECT_TRUE(vp::isAbsolutePath("\\\\server\\share"));
  // "C:x" is relative to the drive's current folder, so it is refused.
  EXPECT_FALSE(vp::isAbsolutePath("C:x"));
  EXPECT_FALSE(vp::isAbsolutePath("x\\y"));
#else
  EXPECT_TRUE(vp::isAbsolutePath("/usr/lib"));
  EXPECT_FALSE(vp::isAbsolutePath("usr/lib"));
  // An empty path is not absolute.
  EXPECT_FALSE(vp::isAbsolutePath(""));
#endif
}
