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

namespace vp = veltra::platform;

namespace {

std::string uniqueName(const std::string& stem) {
  std::random_device rd;
  return stem + "-" + std::to_string(rd()) + std::to_string(rd());
}

std::string tempFolder() {
#ifdef _WIN32
  return vp::getEnv("TEMP").value_or(vp::executableDir());
#else
  return vp::getEnv("TMPDIR").value_or("/tmp");
#endif
}

int probe(const std::string& name, const std::string& folder) {
  const std::string program = vp::executableDir() + vp::nativeSeparator() + VELTRA_INSTANCE_PROBE;
  vp::ProcessResult r = vp::runProcess(program, {name, folder}, {std::chrono::seconds(60), 4096});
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
    EXPECT_EQ(probe(name, folder), 10) << "another process while the claim is held";
    // A second claim inside the holding process is refused as well.
    EXPECT_FALSE(vp::SingleInstance::claim(name, folder).isFirst());
    // Moving the claim keeps it.
    vp::SingleInstance moved = std::move(first);
    EXPECT_TRUE(moved.isFirst());
    EXPECT_FALSE(first.isFirst());
    EXPECT_EQ(probe(name, folder), 10);
  }
  EXPECT_EQ(probe(name, folder), 0) << "released with its holder";
  // A probe that ended (its claim dropped with the process) leaves the name free.
  EXPECT_TRUE(vp::SingleInstance::claim(name, folder).isFirst());
}

#ifndef _WIN32
TEST(SingleInstance, AnUnusableLockFolderAdmitsTheProcessAndSaysWhy) {
  std::string error;
  auto claim = vp::SingleInstance::claim(uniqueName("x"), "/nonexistent-veltra-folder", &error);
  EXPECT_TRUE(claim.isFirst());
  EXPECT_NE(error.find("/nonexistent-veltra-folder"), std::string::npos) << error;
}
#endif

TEST(LaunchAtStartup, UnconfiguredFacilityRefusesEveryChange) {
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
    EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=Veltra\n"), std::string::npos);
  }
  EXPECT_EQ(vp::LaunchAtStartup::quotedCommand("C:\\Program Files\\Veltra\\veltra.exe"),
            "\"C:\\Program Files\\Veltra\\veltra.exe\"");
  EXPECT_EQ(vp::LaunchAtStartup::desktopEntryPath("Veltra", "/x/cfg", "/home/u"), "/x/cfg/autostart/Veltra.desktop");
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
  return vp::runProcess(*reg, {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", name},
                        {std::chrono::seconds(60), 64 * 1024});
}

}  // namespace

TEST(LaunchAtStartup, RunValueRoundTripSeenByRegExe) {
  const std::string name = uniqueName("VeltraTest");
  const std::string program = "C:\\Program Files\\Veltra Test\\veltra.exe";
  vp::LaunchAtStartup facility(name, program);
  std::string error;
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
  const std::string saved = vp::getEnv("XDG_CONFIG_HOME").value_or("");
  const bool hadSaved = vp::getEnv("XDG_CONFIG_HOME").has_value();
  char pattern[] = "/tmp/veltra-autostart-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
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
  std::remove((home + "/cfg/autostart").c_str());
  std::remove((home + "/cfg").c_str());
  std::remove(home.c_str());
}
#endif
