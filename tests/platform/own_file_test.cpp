// Files the client keeps are opened without following links and only when they are the user's
// own; a replacement takes the old file's place only with every byte written. The Linux tests
// run as root and plant what another user (nobody) would.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

#include "veltra/platform/own_file.h"
#include "veltra/test/small_disk.h"

#ifdef _WIN32
#include <io.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace vp = veltra::platform;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

[[maybe_unused]] void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Takes ownership of fd and closes it. An fd of -1 from a refused open makes the write fail, so
// the refusal reaches the assert as false.
bool writeFd(int fd, const std::string& text) {
#ifdef _WIN32
  const bool ok =
      _write(fd, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
  _close(fd);
#else
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
#endif
  return ok;
}

class OwnFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed, a per-process counter and the fixture's address make folder names differ between
    // tests and runs. Any leftover folder is removed first.
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("veltra-own-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(++counter) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::error_code ec;
    fs::remove_all(root_, ec);
    ASSERT_TRUE(fs::create_directories(root_, ec)) << ec.message();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path(const char* name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(OwnFileTest, CreatesAppendsEmptiesAndReplacesTheUsersOwnFile) {
  std::string why;
  const std::string log = path("app.log");
  ASSERT_TRUE(writeFd(vp::openOwnFile(log, vp::OwnFileMode::append, &why), "one\n")) << why;
  ASSERT_TRUE(writeFd(vp::openOwnFile(log, vp::OwnFileMode::append, &why), "two\n")) << why;
  EXPECT_EQ(readAll(log), "one\ntwo\n");
  // Truncate mode empties the file before the write, so only the new line remains.
  ASSERT_TRUE(writeFd(vp::openOwnFile(log, vp::OwnFileMode::truncate, &why), "new\n")) << why;
  EXPECT_EQ(readAll(log), "new\n");

  const std::string state = path("preferences.json");
  // The third argument is passed both ways, and either way the new content replaces the old.
  ASSERT_TRUE(vp::replaceOwnFile(state, "{\"a\":1}", true, &why)) << why;
  ASSERT_TRUE(vp::replaceOwnFile(state, "{\"a\":2}", false, &why)) << why;
  EXPECT_EQ(readAll(state), "{\"a\":2}");
  // Nothing but the two files is left in the folder.
  int entries = 0;
  // Two entries mean no temporary file from a replacement was left behind.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2);
  // Read mode on a missing file gives -1 rather than creating the file.
  EXPECT_EQ(vp::openOwnFile(path("missing"), vp::OwnFileMode::read, &why), -1);
}

#ifndef _WIN32

// Falls back to 65534 when there is no "nobody" entry.
uid_t nobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : static_cast<uid_t>(65534);
}

TEST_F(OwnFileTest, NewAndExistingFilesAreOwnerOnly) {
  // With umask 022, new files would be 0644. The check below expects 0600 for new files, and also
  // for the existing file that was made 0644.
  const mode_t saved = ::umask(022);
  std::string why;
  writeText(path("app.log"), "old\n");
  ::chmod(path("app.log").c_str(), 0644);  // as an earlier version left it
  ASSERT_TRUE(writeFd(vp::openOwnFile(path("app.log"), vp::OwnFileMode::append, &why), "x\n")) << why;
  ASSERT_TRUE(writeFd(vp::openOwnFile(path("new.log"), vp::OwnFileMode::append, &why), "x\n")) << why;
  ASSERT_TRUE(vp::replaceOwnFile(path("state.json"), "{}", false, &why)) << why;
  ::umask(saved);
  for (const char* name : {"app.log", "new.log", "state.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(OwnFileTest, PlantedLinksAndOtherUsersFilesAreRefusedAndLeftAsTheyWere) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  const uid_t nobody = nobodyUid();
  const std::string victim = path("victim.txt");
  struct Case {
    const char* what;
    std::function<void(const std::string& at)> plant;
    bool replaceRefused = true;  // a hard link's name is simply replaced: the other file keeps its bytes
  };
  const Case cases[] = {
      {"a link to the user's other file", [&](const std::string& at) { fs::create_symlink(victim, at); }},
      {"another user's link",
       [&](const std::string& at) {
         fs::create_symlink(victim, at);
         ASSERT_EQ(::lchown(at.c_str(), nobody, nobody), 0);
       }},
      {"a dangling link", [&](const std::string& at) { fs::create_symlink(path("nowhere"), at); }},
      {"another user's file",
       [&](const std::string& at) {
         writeText(at, "theirs");
         ASSERT_EQ(::chown(at.c_str(), nobody, nobody), 0);
       }},
      {"a hard link to the user's other file",
       [&](const std::string& at) { fs::create_hard_link(victim, at); }, false},
      {"a pipe", [&](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    writeText(victim, "precious");
    const std::string at = path("app.log");
    c.plant(at);
    // Only a regular file's bytes are saved beforehand. Links and the pipe are not read, since
    // opening a fifo for reading would block.
    const std::string before = fs::is_regular_file(fs::symlink_status(at)) ? readAll(at) : "";
    for (vp::OwnFileMode mode : {vp::OwnFileMode::append, vp::OwnFileMode::truncate, vp::OwnFileMode::read}) {
      std::string why;
      const int fd = vp::openOwnFile(at, mode, &why);
      EXPECT_EQ(fd, -1) << c.what << " mode " << static_cast<int>(mode);
      if (fd >= 0) ::close(fd);
      EXPECT_FALSE(why.empty()) << c.what;
    }
    std::string why;
    // replaceOwnFile must return false for every case except the hard link. There it succeeds by
    // placing a new file at the name, and the victim keeps its bytes.
    EXPECT_NE(vp::replaceOwnFile(at, "mine", false, &why), c.replaceRefused) << c.what;
    EXPECT_EQ(readAll(victim), "precious") << c.what;
    // No open may create the target of the dangling link.
    EXPECT_FALSE(fs::exists(path("nowhere"))) << c.what;
    if (!before.empty() && c.replaceRefused) {
      EXPECT_EQ(readAll(at), before) << c.what;
    }
    std::error_code ec;
    // Removes whatever was planted, so the next case starts with the name free.
    fs::remove(at, ec);
  }
}

TEST_F(OwnFileTest, OnlyAFolderOfTheUsersOwnThatNoOtherUserCanWriteIsPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    bool isPrivate;
  };
  const uid_t nobody = nobodyUid();
  // A folder is private only when it is a real folder, not a link, owned by the user and writable
  // by neither group nor others. The sticky bit does not make a world-writable folder private.
  const Case cases[] = {
      {"the user's own, 0755", [](const std::string& d) { ::mkdir(d.c_str(), 0755); }, true},
      {"the user's own, 0700", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, true},
      {"writable by the group",
       [](const std::string& d) { ::mkdir(d.c_str(), 0775), ::chmod(d.c_str(), 0775); }, false},
      {"writable by everyone, sticky",
       [](const std::string& d) { ::mkdir(d.c_str(), 0777), ::chmod(d.c_str(), 01777); }, false},
      {"another user's",
       [&](const std::string& d) { ::mkdir(d.c_str(), 0755), ::chown(d.c_str(), nobody, nobody); }, false},
      {"a link to the user's own folder",
       [&](const std::string& d) {
         ::mkdir((d + "-real").c_str(), 0700);
         fs::create_directory_symlink(d + "-real", d);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = path(("folder" + std::to_string(++n)).c_str());
    c.make(dir);
    EXPECT_EQ(vp::isPrivateFolder(dir), c.isPrivate) << c.what;
  }
  // A folder that does not exist is never private.
  EXPECT_FALSE(vp::isPrivateFolder(path("missing")));
}

#endif

// A small file system filled to the last block: the write of a new state must fail and the old
// one stay, whatever the size.
TEST_F(OwnFileTest, AReplacementOnAFullDiskKeepsTheOldFile) {
  veltra::test::SmallDisk disk(root_ / "full");
  // Without a small file system to fill, the test is skipped.
  if (!disk.available()) GTEST_SKIP() << "no small file system to fill here";
  const std::string state = (disk.folder() / "preferences.json").string();
  std::string why;
  const std::string old(3000, 'o');
  // The old content is written before the disk is filled, so there is something for the refused
  // replacements to keep.
  ASSERT_TRUE(vp::replaceOwnFile(state, old, true, &why)) << why;
  disk.fill();
  // Each size, smaller and larger than the old 3000 bytes, is tried with and without sync.
  for (std::size_t size : {100u, 3500u, 15000u}) {
    for (bool sync : {true, false}) {
      why.clear();
      EXPECT_FALSE(vp::replaceOwnFile(state, std::string(size, 'n'), sync, &why)) << size;
      EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
      EXPECT_EQ(readAll(state), old) << size;
    }
  }
  // The count is taken after all six refused replacements, so any temporary file they left would
  // push it above two.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(disk.folder())) ++entries;
  EXPECT_EQ(entries, 2) << "a new file was left behind";
}

}  // namespace
