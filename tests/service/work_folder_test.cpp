// The core's work folder W is taken over only when the service made it or has emptied it, a
// link in its place or above it is refused, what the core writes there is root's alone, and a
// start fails when W cannot be secured. Another user prepares folders and tries to read through
// setpriv (the tests run as root).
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
constexpr int kVictim = 64104;

// Runs a command as that user; true when it exited with 0.
bool asUser(int uid, const std::vector<std::string>& command) {
  std::vector<std::string> args{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                "--clear-groups"};
  args.insert(args.end(), command.begin(), command.end());
  return vt::runProgram("/usr/bin/setpriv", args, 30s).exitCode == 0;
}
bool asOther(const std::vector<std::string>& command) { return asUser(kOther, command); }

struct stat statOf(const vt::fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

class WorkFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // W's parent is like /tmp: anyone may make a folder there, none may replace another's.
    ::chmod(folders.dir.path().c_str(), 01777);
  }
  std::string startError() {
    auto started = vs::start_core(state, "{}");
    return started.ok() ? std::string("ok") : started.error().shortForm();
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

  EXPECT_EQ(startError(), "load core library");
  const struct stat info = statOf(folders.work);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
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

TEST_F(WorkFolder, AFolderAboveItThatIsALinkOrAnotherUsersIsRefusedAndNothingBelowIsTouched) {
  // A victim's folder that holds a "service" folder of its own, as W would be named below it.
  vt::TempDir home;
  ::chown(home.path().c_str(), kVictim, kVictim);
  ASSERT_TRUE(asUser(kVictim, {"/bin/mkdir", "-p", vt::utf8(home.path() / "service" / "log")}));
  ASSERT_TRUE(asUser(kVictim, {"/usr/bin/touch", vt::utf8(home.path() / "service" / "thesis.odt")}));

  const vt::fs::path above = folders.dir.path() / "layer";
  struct Case {
    const char* name;
    std::function<bool()> plant;
    const char* why;
  };
  const Case cases[] = {
      {"a link to the victim's folder, planted in a folder anyone may write",
       [&] {
         return asOther({"/bin/ln", "-s", home.str(), vt::utf8(above)});
       },
       "not a folder (a link or a file): "},
      {"another user's folder",
       [&] {
         return asOther({"/bin/mkdir", "-m", "0755", vt::utf8(above)});
       },
       "a folder above the work folder belongs to another user: "},
      {"a folder of the service's user that others may write",
       [&] { return vt::fs::create_directory(above) && ::chmod(above.c_str(), 0777) == 0; },
       "a folder above the work folder is writable by other users: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    vt::fs::remove_all(above, ec);
    ASSERT_TRUE(c.plant());
    vt::HostFolders layout{false};
    vs::CoreHostOptions options = layout.options();
    options.workDir = vt::utf8(above / "service");
    vs::CoreState below(options);
    auto started = vs::start_core(below, "{}");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().shortForm(), "work folder cannot be secured");
    EXPECT_NE(started.error().fullForm().find(c.why + vt::utf8(above)), std::string::npos)
        << started.error().fullForm();
    EXPECT_TRUE(vt::fs::exists(home.path() / "service" / "thesis.odt"));
    EXPECT_EQ(statOf(home.path() / "service").st_uid, static_cast<uid_t>(kVictim));
    EXPECT_FALSE(vt::fs::exists(vt::fs::symlink_status(vt::fs::path(options.workDir) / "log" / "clash.log")));
  }
}

TEST_F(WorkFolder, WhatTheCoreWritesThereAndTheServiceLogAreRootsAlone) {
  vt::HostFolders withCore{true};
  ::chmod(withCore.dir.path().c_str(), 0755);  // others may look as far as W
  vs::CoreState running(withCore.options());
  const int port = vt::freeLoopbackPort();
  ASSERT_TRUE(vs::start_core(running, vt::standinConfig(port)).ok());
  const vt::fs::path log = withCore.work / "log" / "clash.log";
  vt::writeFile(log, "visited example.com\n");  // as the core writes it
  struct Mode {
    vt::fs::path path;
    mode_t mode;
  };
  const vt::fs::path& serviceLog = vt::testLogFile();  // written by an earlier run with mode 0644
  for (const Mode& m : {Mode{withCore.work, 0700}, Mode{withCore.work / "log", 0700}, Mode{log, 0600},
                        Mode{serviceLog, 0600}}) {
    SCOPED_TRACE(m.path.string());
    const struct stat info = statOf(m.path);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, m.mode);
  }
  EXPECT_FALSE(asOther({"/bin/ls", vt::utf8(withCore.work)}));
  EXPECT_FALSE(asOther({"/bin/cat", vt::utf8(log)}));
  ::chmod(serviceLog.parent_path().c_str(), 0755);
  EXPECT_FALSE(asOther({"/bin/cat", vt::utf8(serviceLog)}));
  EXPECT_TRUE(asOther({"/bin/ls", vt::utf8(serviceLog.parent_path())}))
      << "the folder itself is open to them";
  vs::stop_core(running);
}
