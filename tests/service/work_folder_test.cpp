// The core's work folder W is taken over only when the service made it or has emptied it, a
// link in its place is refused, and a start fails when W cannot be secured. Another user
// prepares W through setpriv (the tests run as root).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core_host.h"
#include "host_fixture.h"
#include "service_test_log.h"

namespace vs = veltra::service;
namespace vt = veltra::test;
using namespace std::chrono_literals;

namespace {

constexpr int kOther = 64103;

// Runs a command as the other user; true when it exited with 0.
bool asOther(const std::vector<std::string>& command) {
  std::vector<std::string> args{"--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                                "--clear-groups"};
  args.insert(args.end(), command.begin(), command.end());
  return vt::runProgram("/usr/bin/setpriv", args, 30s).exitCode == 0;
}

struct stat statOf(const vt::fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

class WorkFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // W's parent is the other user's to write in, as a careless packaging could leave it.
    ::chown(folders.dir.path().c_str(), kOther, kOther);
  }
  vt::HostFolders folders{false};  // no core library: a start that got past W answers so
  vs::CoreState state{folders.options()};
};

}  // namespace

TEST_F(WorkFolder, AFolderAnotherUserMadeIsTakenOverAndEmptied) {
  ASSERT_TRUE(asOther({"/bin/mkdir", "-m", "0777", vt::utf8(folders.work)}));
  ASSERT_TRUE(asOther({"/bin/mkdir", vt::utf8(folders.work / "providers")}));
  ASSERT_TRUE(asOther({"/usr/bin/touch", vt::utf8(folders.work / "providers" / "planted.yaml")}));
  ASSERT_TRUE(asOther({"/bin/ln", "-s", "/etc/shadow", vt::utf8(folders.work / "cache.db")}));

  auto started = vs::start_core(state, "{}");
  EXPECT_EQ(started.ok() ? std::string("ok") : started.error().shortForm(), "load core library");
  const struct stat info = statOf(folders.work);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_FALSE(vt::fs::exists(vt::fs::symlink_status(folders.work / "cache.db")));
  EXPECT_FALSE(vt::fs::exists(folders.work / "providers"));
  EXPECT_TRUE(vt::fs::exists("/etc/shadow")) << "the link is removed, never followed";
  EXPECT_TRUE(vt::fs::is_directory(folders.work / "log"));
}

TEST_F(WorkFolder, TheServicesOwnFolderKeepsWhatTheCoreLeftThere) {
  ASSERT_FALSE(vs::start_core(state, "{}").ok());
  vt::writeFile(folders.work / "cache.db", "the core's cache");
  ASSERT_FALSE(vs::start_core(state, "{}").ok());
  EXPECT_EQ(vt::readFile(folders.work / "cache.db"), "the core's cache");
}

TEST_F(WorkFolder, ALinkInItsPlaceFailsTheStartAndItsTargetIsLeftAlone) {
  vt::TempDir target;
  ::chown(target.path().c_str(), kOther, kOther);
  ::chmod(target.path().c_str(), 0777);
  ASSERT_TRUE(asOther({"/bin/ln", "-s", target.str(), vt::utf8(folders.work)}));
  vt::LogReader log(vt::testLogFile());

  auto started = vs::start_core(state, "{}");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().shortForm(), "work folder cannot be secured");
  EXPECT_NE(started.error().fullForm().find("not a folder (a link or a file): "), std::string::npos)
      << started.error().fullForm();
  const struct stat info = statOf(target.path());
  EXPECT_EQ(info.st_uid, static_cast<uid_t>(kOther));
  EXPECT_EQ(info.st_mode & 07777, 0777u);
  EXPECT_FALSE(vt::fs::exists(target.path() / "log"));
  EXPECT_EQ(state.snapshot().status, vs::CoreStatus::Stopped);
  EXPECT_NE(log.added().find("work folder: "), std::string::npos) << log.added();
}
