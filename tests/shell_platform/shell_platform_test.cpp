/*
 * Tests the platform layer's single-instance claim and launch-at-startup registration, using its
 * environment and process helpers. A claim is checked both inside this process and from a second
 * process: probe runs the program VELTRA_INSTANCE_PROBE beside the test executable, which exits 0
 * when first and 10 when refused. On POSIX a global environment gives the whole run a private HOME
 * with XDG_CACHE_HOME unset, so the lock's fallback folder lands under it; tests build folders
 * with chosen modes and plant lock files or links in them. On Windows the claim is a named mutex,
 * and a test makes one that this user cannot open. Names carry random suffixes so runs never share
 * a lock or registration.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "veltra/platform/env.h"
#include "veltra/platform/launch_at_startup.h"
#include "veltra/platform/process_info.h"
#include "veltra/platform/process_runner.h"
#include "veltra/platform/single_instance.h"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>

#include "veltra/platform/utf16.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vp = veltra::platform;

namespace {

// Appends two random_device draws in decimal, so a stem "x" gives "x-" followed by two numbers run
// together.
std::string uniqueName(const std::string& stem) {
  std::random_device rd;
  return stem + "-" + std::to_string(rd()) + std::to_string(rd());
}

// Windows uses TEMP, or the executable's folder when TEMP is unset; elsewhere TMPDIR, or /tmp.
std::string tempFolder() {
#ifdef _WIN32
  return vp::getEnv("TEMP").value_or(vp::executableDir());
#else
  return vp::getEnv("TMPDIR").value_or("/tmp");
#endif
}

#ifndef _WIN32
// The lock's fallback folder is in the user's cache folder: a home of the test's own.
class PrivateHome : public ::testing::Environment {
 public:
  // Runs once before any test; the home is made 0700 so it counts as private.
  void SetUp() override {
    home_ = tempFolder() + "/" + uniqueName("veltra-home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    vp::setEnv("HOME", home_);
    // With XDG_CACHE_HOME unset the fallback lock folder is derived from HOME, which the fallback
    // test expects as home_/.cache/veltra.
    vp::unsetEnv("XDG_CACHE_HOME");
  }
  // Removes the whole private home after every test has run, with a 30-second timeout.
  void TearDown() override { vp::runProcess("/bin/rm", {"-rf", home_}, {std::chrono::seconds(30), 4096}); }
  std::string home_;
};
// Registered during static initialisation so it runs before any test; the kept pointer lets tests
// read home_.
PrivateHome* const g_home = static_cast<PrivateHome*>(::testing::AddGlobalTestEnvironment(new PrivateHome));
#endif

int probe(const std::string& name, const std::string& folder) {
  const std::string program = vp::executableDir() + vp::nativeSeparator() + VELTRA_INSTANCE_PROBE;
  // The probe runs as its own process, so its claim competes with this process's claims as a
  // separate instance would.
  vp::ProcessResult r = vp::runProcess(program, {name, folder}, {std::chrono::seconds(60), 4096});
  // EXPECT rather than ASSERT, so a failed start is reported and the exit code is still returned.
  EXPECT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timedOut);
  return r.exitCode;
}

}  // namespace

TEST(SingleInstance, SecondProcessIsRefusedWhileTheFirstHoldsTheClaimAndAdmittedAfter) {
  const std::string name = uniqueName("veltra-instance-test");
  const std::string folder = tempFolder();
  EXPECT_EQ(probe(name, folder), 0) << "nobody holds it yet";
  {
    std::string error;
    auto first = vp::SingleInstance::claim(name, folder, &error);
    ASSERT_TRUE(first.isFirst()) << error;
    EXPECT_TRUE(error.empty()) << error;
    // 10 is the probe's exit code for a refused claim.
    EXPECT_EQ(probe(name, folder), 10) << "another process while the claim is held";
    // A second claim inside the holding process is refused as well.
    EXPECT_FALSE(vp::SingleInstance::claim(name, folder).isFirst());
    // Moving the claim keeps it.
    vp::SingleInstance moved = std::move(first);
    EXPECT_TRUE(moved.isFirst());
    // The moved-from object no longer reports itself first; the moved-to one holds the claim.
    EXPECT_FALSE(first.isFirst());
    EXPECT_EQ(probe(name, folder), 10);
  }
  // Leaving the block destroyed the holder, and with it the claim.
  EXPECT_EQ(probe(name, folder), 0) << "released with its holder";
  // A probe that ended (its claim dropped with the process) leaves the name free.
  EXPECT_TRUE(vp::SingleInstance::claim(name, folder).isFirst());
}

#ifndef _WIN32
// A folder of the test's own with the given mode (the sticky bit of /tmp included).
std::string folderWithMode(const std::string& stem, mode_t mode) {
  // mkdir's mode is reduced by the umask, so chmod afterwards sets the exact bits, including the
  // sticky bit.
  std::string path = tempFolder() + "/" + uniqueName(stem);
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

TEST(SingleInstance, ALockHeldByAnotherUserInASharedFolderDoesNotKeepThisUserOut) {
  const std::string name = uniqueName("veltra-instance-test");
  const std::string shared = folderWithMode("shared", 01777);
  // Someone else who can write there made the lock file and holds it.
  const std::string planted = shared + "/" + name + ".lock";
  const int fd = ::open(planted.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the test fail at once instead of hanging if the lock were already taken.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::string error;
  auto claim = vp::SingleInstance::claim(name, shared, &error);
  // The planted lock is held, yet the claim succeeds, so it is taken elsewhere, as the
  // folder-table test shows for folders that are not private.
  EXPECT_TRUE(claim.isFirst()) << error;
  // The claim still counts: this user's second start is refused.
  EXPECT_FALSE(vp::SingleInstance::claim(name, shared).isFirst());
  EXPECT_EQ(probe(name, shared), 10);
  ::close(fd);
}

TEST(SingleInstance, APlantedLinkNeverLetsTwoInstancesIn) {
  const std::string name = uniqueName("veltra-instance-test");
  // The link is planted both in a shared sticky folder and in a private one; neither may let a
  // second instance in.
  for (const mode_t mode : {mode_t(01777), mode_t(0700)}) {
    SCOPED_TRACE(mode);
    const std::string folder = folderWithMode("linked", mode);
    const std::string target = folder + "/elsewhere";
    ASSERT_EQ(::symlink(target.c_str(), (folder + "/" + name + ".lock").c_str()), 0);
    std::string error;
    auto first = vp::SingleInstance::claim(name, folder, &error);
    ASSERT_TRUE(first.isFirst()) << error;
    EXPECT_FALSE(vp::SingleInstance::claim(name, folder).isFirst()) << "the lock failed open";
    EXPECT_EQ(probe(name, folder), 10);
    struct stat st {};
    // lstat failing shows the target path never came to exist, so the claim did not create a file
    // through the link.
    EXPECT_NE(::lstat(target.c_str(), &st), 0) << "the link's target was created";
  }
}

TEST(SingleInstance, APrivateFolderIsUsedAndAnyOtherGivesWayToTheUsersOwn) {
  const std::string name = uniqueName("veltra-instance-test");
  // Where every rejected folder must send the lock: the user's cache folder under the private
  // home.
  const std::string fallback = g_home->home_ + "/.cache/veltra/" + name + ".lock";
  struct Case {
    const char* what;
    std::string folder;
    bool used;
  };
  const std::string privateFolder = folderWithMode("private", 0700);
  // A link to the private folder, which must be rejected even though its target would be accepted.
  const std::string linked = tempFolder() + "/" + uniqueName("link-to-private");
  ASSERT_EQ(::symlink(privateFolder.c_str(), linked.c_str()), 0);
  const Case cases[] = {
      {"private", privateFolder, true},
      {"world-writable", folderWithMode("open", 0777), false},
      {"group-writable", folderWithMode("group", 0770), false},
      {"readable by others", folderWithMode("readable", 0744), false},
      {"a link to a private folder", linked, false},
      {"missing", "/nonexistent-veltra-folder", false},
      {"relative", "relative-folder", false},
      {"none", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto claim = vp::SingleInstance::claim(name, c.folder, &error);
    EXPECT_TRUE(claim.isFirst()) << error;
    EXPECT_TRUE(error.empty()) << error;
    // Only the real 0700 folder is used as given; every other case, including empty, relative and
    // missing paths, lands on the fallback.
    EXPECT_EQ(claim.where(), c.used ? c.folder + "/" + name + ".lock" : fallback);
  }
  // The fallback folder is the user's alone.
  struct stat st {};
  ASSERT_EQ(::lstat((g_home->home_ + "/.cache/veltra").c_str(), &st), 0);
  // Masking with 0777 compares only the permission bits of the folder made for the fallback.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstance, AnUnusableLockFolderAdmitsTheProcessAndSaysWhy) {
  const auto home = vp::getEnv("HOME");
  // With both the given folder and the home unusable, no lock file can be made anywhere.
  vp::setEnv("HOME", "/nonexistent-veltra-home");
  std::string error;
  auto claim = vp::SingleInstance::claim(uniqueName("x"), "/nonexistent-veltra-folder", &error);
  // HOME is restored before the checks; an unset HOME comes back as an empty one.
  vp::setEnv("HOME", home.value_or(""));
  EXPECT_TRUE(claim.isFirst());
  // The process is still admitted, and the error names the home folder that could not be used.
  EXPECT_NE(error.find("/nonexistent-veltra-home"), std::string::npos) << error;
}
#endif

#ifdef _WIN32
TEST(SingleInstance, TheMutexIsTheUsersOwnAndOneMadeByAnotherUserDoesNotKeepThisUserOut) {
  const std::string name = uniqueName("veltra-instance-test");
  std::string mutexName;
  {
    // The block ends this claim before the name is reused below.
    auto first = vp::SingleInstance::claim(name, "");
    ASSERT_TRUE(first.isFirst());
    mutexName = first.where();
  }
  // The session's namespace, and the user's SID in the name.
  EXPECT_EQ(mutexName.rfind("Local\\" + name + ".S-1-", 0), 0u) << mutexName;

  // Someone else made a mutex of that name that this user may not open.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The descriptor "D:P" is a protected DACL with no entries, so no one is granted access to the
  // mutex.
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  HANDLE squatter = CreateMutexW(&attributes, FALSE, vp::toWide(mutexName).c_str());
  LocalFree(descriptor);
  ASSERT_NE(squatter, nullptr);
  std::string error;
  auto admitted = vp::SingleInstance::claim(name, "", &error);
  // A mutex of this name that cannot be opened must not count as a running instance.
  EXPECT_TRUE(admitted.isFirst()) << "a mutex this user cannot open counted as an instance";
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
  // The admitted claim is released before the squatting mutex is closed, so the name is free for
  // the next claim.
  admitted.release();
  CloseHandle(squatter);

  // Free again: this user's own claim holds and refuses the next one.
  auto mine = vp::SingleInstance::claim(name, "");
  ASSERT_TRUE(mine.isFirst());
  EXPECT_FALSE(vp::SingleInstance::claim(name, "").isFirst());
  // The folder argument is not used for the Windows claim.
  EXPECT_EQ(probe(name, "unused"), 10);
}
#endif

TEST(LaunchAtStartup, UnconfiguredFacilityRefusesEveryChange) {
  // Built with no name or program, so it has nothing to register.
  vp::LaunchAtStartup none;
  std::string error;
  EXPECT_FALSE(none.enable(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(none.disable());
  EXPECT_FALSE(none.isEnabled());
}

TEST(LaunchAtStartup, DesktopEntryQuotesThePathByTheEntryRules) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/opt/veltra/veltra", "Exec=\"/opt/veltra/veltra\""},
      {"/opt/my apps/veltra", "Exec=\"/opt/my apps/veltra\""},
      // " ` $ \ get a backslash inside the quotes; every backslash is then doubled for the
      // string value; % is doubled for the field codes.
      {"/opt/a\"b/$x`y/c\\d/100%/veltra", "Exec=\"/opt/a\\\\\"b/\\\\$x\\\\`y/c\\\\\\\\d/100%%/veltra\""},
  };
  for (const auto& c : cases) {
    const std::string text = vp::LaunchAtStartup::desktopEntry("Veltra", c.path);
    // The Exec line must appear whole, between two line breaks, with the escaping traced in the
    // cases above.
    EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=Veltra\n"), std::string::npos);
  }
  // The Windows command only gains surrounding quotes; its backslashes are left as they are.
  EXPECT_EQ(vp::LaunchAtStartup::quotedCommand("C:\\Program Files\\Veltra\\veltra.exe"),
            "\"C:\\Program Files\\Veltra\\veltra.exe\"");
  // An absolute config home is used directly, a relative one falls back to home/.config, and with
  // neither the path is empty.
  EXPECT_EQ(vp::LaunchAtStartup::desktopEntryPath("Veltra", "/x/cfg", "/home/u"),
            "/x/cfg/autostart/Veltra.desktop");
  EXPECT_EQ(vp::LaunchAtStartup::desktopEntryPath("Veltra", "relative", "/home/u"),
            "/home/u/.config/autostart/Veltra.desktop");
  EXPECT_EQ(vp::LaunchAtStartup::desktopEntryPath("Veltra", "", ""), "");
}

#ifdef _WIN32
namespace {

// What Wine's own reg.exe sees under the Run key for the value.
vp::ProcessResult regQuery(const std::string& name) {
  const auto reg = vp::systemProgramPath("reg");
  EXPECT_TRUE(reg.has_value());
  return vp::runProcess(*reg,
                        {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", name},
                        {std::chrono::seconds(60), 64 * 1024});
}

}  // namespace

TEST(LaunchAtStartup, RunValueRoundTripSeenByRegExe) {
  const std::string name = uniqueName("VeltraTest");
  const std::string program = "C:\\Program Files\\Veltra Test\\veltra.exe";
  vp::LaunchAtStartup facility(name, program);
  std::string error;
  // Disabling first clears anything a failed earlier run left, and it must succeed when there is
  // no value.
  ASSERT_TRUE(facility.disable(&error)) << "removing a missing value succeeds: " << error;

  ASSERT_TRUE(facility.enable(&error)) << error;
  EXPECT_TRUE(facility.isEnabled());
  vp::ProcessResult q = regQuery(name);
  ASSERT_TRUE(q.started) << q.error;
  EXPECT_EQ(q.exitCode, 0) << q.standardOutput << q.standardError;
  EXPECT_NE(q.standardOutput.find("REG_SZ"), std::string::npos) << q.standardOutput;
  EXPECT_NE(q.standardOutput.find("\"C:\\Program Files\\Veltra Test\\veltra.exe\""), std::string::npos)
      << q.standardOutput;
  // Another program under the same name is not this registration.
  EXPECT_FALSE(vp::LaunchAtStartup(name, "C:\\other.exe").isEnabled());

  ASSERT_TRUE(facility.disable(&error)) << error;
  EXPECT_FALSE(facility.isEnabled());
  q = regQuery(name);
  EXPECT_NE(q.exitCode, 0) << "value gone: " << q.standardOutput;
  EXPECT_TRUE(facility.disable(&error)) << "twice is fine: " << error;
}
#else
TEST(LaunchAtStartup, AutostartEntryRoundTripUnderXdgConfigHome) {
  // Whether the variable was set is kept apart from its value, so an unset variable is unset again
  // rather than left empty.
  const std::string saved = vp::getEnv("XDG_CONFIG_HOME").value_or("");
  const bool hadSaved = vp::getEnv("XDG_CONFIG_HOME").has_value();
  std::string pattern = tempFolder() + "/veltra-autostart-XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer in place, so pattern then holds the folder it
  // created.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string home = pattern;
  ASSERT_TRUE(vp::setEnv("XDG_CONFIG_HOME", home + "/cfg"));

  vp::LaunchAtStartup facility("Veltra", "/opt/veltra app/veltra");
  std::string error;
  EXPECT_TRUE(facility.disable(&error)) << "removing a missing entry succeeds: " << error;
  ASSERT_TRUE(facility.enable(&error)) << error;
  EXPECT_TRUE(facility.isEnabled());
  std::ifstream in(home + "/cfg/autostart/Veltra.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=\"/opt/veltra app/veltra\"\n"), std::string::npos) << text.str();
  EXPECT_FALSE(vp::LaunchAtStartup("Veltra", "/other/program").isEnabled());

  ASSERT_TRUE(facility.disable(&error)) << error;
  EXPECT_FALSE(facility.isEnabled());
  EXPECT_FALSE(std::ifstream(home + "/cfg/autostart/Veltra.desktop").good());

  // A folder that cannot be created is a reported failure, not a silent success.
  ASSERT_TRUE(vp::setEnv("XDG_CONFIG_HOME", "/proc/veltra-no-such-place"));
  error.clear();
  EXPECT_FALSE(facility.enable(&error));
  EXPECT_FALSE(error.empty());
  // A line break in the path could add lines to the entry: refused.
  ASSERT_TRUE(vp::setEnv("XDG_CONFIG_HOME", home + "/cfg"));
  EXPECT_FALSE(vp::LaunchAtStartup("Veltra", "/opt/x\nExec=/bin/evil").enable(&error));

  if (hadSaved) {
    vp::setEnv("XDG_CONFIG_HOME", saved);
  } else {
    vp::unsetEnv("XDG_CONFIG_HOME");
  }
  // Removed innermost first, since std::remove only deletes empty folders.
  std::remove((home + "/cfg/autostart").c_str());
  std::remove((home + "/cfg").c_str());
  std::remove(home.c_str());
}
#endif
