/*
 * Tests how the runtime folder is chosen and how paths are derived from it, the path helpers
 * behind that, and the cached application version. chooseRuntimeDir gets its facts through
 * RuntimeDirInputs: a writability probe, an optional ownership check and an environment lookup.
 * That lets the choice be tested with made-up Windows paths and, on other systems, with real
 * folders whose owners and modes are set per case. ClashCoreConst's probes are checked against
 * group-writable or world-writable folders, folders of other owners and planted links. The support
 * path may be set only once and must be set before a derived path is read. AppVersion reads its
 * version once and answers later calls from a cache.
 */
#include "common/app_version.h"
#include "common/runtime_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <map>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#endif
#include <stdexcept>

namespace veltra {
namespace {

// One case holds whether the program folder probes as writable, the variables the lookup answers,
// and the expected folder. A variable absent from env is reported as unset.
struct RuntimeDirCase {
  const char* name;
  bool writable;
  std::map<std::string, std::string> env;
  std::string expected;
};

TEST(RuntimeDir, ChoiceAndFallbacks) {
  // The order the cases trace: a writable program folder wins. Otherwise LOCALAPPDATA is used,
  // then APPDATA, each with Veltra appended. If neither is usable, a Veltra folder inside the
  // program folder is chosen. "C:Local" has no root and "\Roaming" has no drive, so both count as
  // absent, while a UNC value is accepted.
  const std::vector<RuntimeDirCase> cases = {
      {"writable program folder",
       true,
       {{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}},
       "C:\\Apps\\Veltra"},
      {"local app data",
       false,
       {{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}, {"APPDATA", "C:\\Users\\a\\AppData\\Roaming"}},
       "C:\\Users\\a\\AppData\\Local\\Veltra"},
      {"roaming app data",
       false,
       {{"APPDATA", "C:\\Users\\a\\AppData\\Roaming"}},
       "C:\\Users\\a\\AppData\\Roaming\\Veltra"},
      {"neither variable", false, {}, "C:\\Apps\\Veltra\\Veltra"},
      // A set but empty or relative variable counts as absent.
      {"empty local app data", false, {{"LOCALAPPDATA", ""}, {"APPDATA", "C:\\R"}}, "C:\\R\\Veltra"},
      {"relative local app data",
       false,
       {{"LOCALAPPDATA", "AppData"}, {"APPDATA", "\\\\srv\\R"}},
       "\\\\srv\\R\\Veltra"},
      {"both empty", false, {{"LOCALAPPDATA", ""}, {"APPDATA", ""}}, "C:\\Apps\\Veltra\\Veltra"},
      {"drive-relative values",
       false,
       {{"LOCALAPPDATA", "C:Local"}, {"APPDATA", "\\Roaming"}},
       "C:\\Apps\\Veltra\\Veltra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paths::RuntimeDirInputs in;
    in.programDir = "C:\\Apps\\Veltra";
    in.separator = '\\';
    // probes counts calls to isWritable. The program folder must be probed exactly once per
    // choice, and it is the only folder probed.
    int probes = 0;
    in.isWritable = [&](const std::string& dir) {
      ++probes;
      EXPECT_EQ(dir, "C:\\Apps\\Veltra");
      return c.writable;
    };
    // Returning nullopt for a name missing from the map models an unset variable, as distinct from
    // the empty strings that some cases set.
    in.env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    EXPECT_EQ(paths::chooseRuntimeDir(in), c.expected);
    EXPECT_EQ(probes, 1);
  }
}

// The assets folder sits beside the executable: the file name is dropped, then data, engine_assets
// and assets are appended with the given separator.
TEST(RuntimeDir, DerivedWindowsPaths) {
  EXPECT_EQ(paths::logPathFor("C:\\Apps\\Veltra", '\\'), "C:\\Apps\\Veltra\\log");
  EXPECT_EQ(paths::coreLogPathFor("C:\\Apps\\Veltra", '\\'), "C:\\Apps\\Veltra\\log\\clash.log");
  EXPECT_EQ(paths::configPathFor("C:\\Apps\\Veltra", '\\'), "C:\\Apps\\Veltra\\config.json");
  EXPECT_EQ(paths::assetsFor("C:\\Apps\\Veltra\\veltra.exe", '\\'),
            "C:\\Apps\\Veltra\\data\\engine_assets\\assets");
  EXPECT_EQ(paths::assetsFor("/opt/veltra/veltra", '/'), "/opt/veltra/data/engine_assets/assets");
}

TEST(RuntimeDir, NormalizeForms) {
  struct Case {
    std::string in;
    char sep;
    std::string out;
  };
  // Forward slashes become the separator, repeated separators and "." parts go, and ".." removes
  // the part before it. At a root such as "C:\" or "\\server\share" any extra ".." is dropped, so
  // "C:\..\..\a" becomes "C:\a". A relative path keeps its leading "..", and an empty path becomes
  // ".".
  const std::vector<Case> cases = {
      {"C:/Apps//Veltra/./x/../y", '\\', "C:\\Apps\\Veltra\\y"},
      {"C:\\..\\..\\a", '\\', "C:\\a"},
      {"\\\\server\\share\\a\\..\\b", '\\', "\\\\server\\share\\b"},
      {"a/../../b", '/', "../b"},
      {"/a/b/../../..", '/', "/"},
      {"", '/', "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::normalize(c.in, c.sep), c.out) << c.in;
  }
  // An absolute second part replaces the first, and a trailing separator on the first part is not
  // doubled.
  EXPECT_EQ(paths::join("C:\\a", "D:\\b", '\\'), "D:\\b");
  EXPECT_EQ(paths::join("/a/", "b", '/'), "/a/b");
}

TEST(RuntimeDir, ProbeLeavesNothingBehind) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The probe creates .veltra_write_probe and must remove it again, leaving the folder empty. A
  // folder that does not exist is not writable.
  EXPECT_TRUE(ClashCoreConst::_isWritableDir(dir.path()));
  EXPECT_FALSE(QFile::exists(QDir(dir.path()).filePath(".veltra_write_probe")));
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
  EXPECT_FALSE(ClashCoreConst::_isWritableDir(QDir(dir.path()).filePath("missing/folder")));
}

#ifndef _WIN32
// The program's folder is the runtime folder only when no other user could have planted links
// or files in it; the probe itself never writes through a link.
TEST(RuntimeDir, AProgramFolderOthersCanWriteIsRefusedAndTheProbeFollowsNoLink) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* what;
    QFileDevice::Permissions extra;
    bool otherOwner;
    bool usable;
  };
  // This gives mode 0755: the owner may write, while group and others may only read and enter.
  // Each case adds write bits on top of it.
  const auto own = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                   QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                   QFileDevice::ExeOther;
  const Case cases[] = {
      {"the user's own", {}, false, true},
      {"writable by the group", QFileDevice::WriteGroup, false, false},
      {"writable by everyone", QFileDevice::WriteOther | QFileDevice::WriteGroup, false, false},
      {"another user's", {}, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString folder = QDir(dir.path()).filePath(QString::number(++n));
    ASSERT_TRUE(QDir().mkdir(folder));
    ASSERT_TRUE(QFile::setPermissions(folder, own | c.extra));
    if (c.otherOwner) {
      // Changing the owner needs root, so without root the other-owner case is skipped rather than
      // failed.
      if (::geteuid() != 0) continue;
      ASSERT_EQ(::chown(folder.toLocal8Bit().constData(), 65534, 65534), 0);
    }
    EXPECT_EQ(ClashCoreConst::_isUsableProgramDir(folder), c.usable) << c.what;
  }
  const QString linked = QDir(dir.path()).filePath("linked");
  ASSERT_TRUE(QFile::link(QDir(dir.path()).filePath("1"), linked));
  // A link that points to a folder which passes on its own is still refused.
  EXPECT_FALSE(ClashCoreConst::_isUsableProgramDir(linked));

  // A probe name planted as a link to another file: that file keeps its bytes.
  const QString victim = QDir(dir.path()).filePath("victim");
  {
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("precious");
  }
  const QString folder = QDir(dir.path()).filePath("1");
  // The probe name already exists as a link to victim. The probe must answer false instead of
  // writing through the link, and victim's bytes are checked afterwards.
  ASSERT_TRUE(QFile::link(victim, QDir(folder).filePath(".veltra_write_probe")));
  EXPECT_FALSE(ClashCoreConst::_isWritableDir(folder));
  QFile f(victim);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("precious"));
}
#endif

#ifndef _WIN32
// With the program's folder refused, a runtime folder that another user made (and could have
// filled with links for the core's log) is passed over for one of the user's own. Another user
// plants folders and links through setpriv (the tests run as root).
TEST(RuntimeDir, AFolderAnotherUserMadeIsPassedOverForOneOfTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Runs the command through setpriv under another user id and group id with no extra groups. It
  // counts as success only if the command finished normally with exit code 0 within 20 seconds.
  const auto asOther = [](const QStringList& command) {
    QProcess p;
    p.start("/usr/bin/setpriv", QStringList{"--reuid=64106", "--regid=64106", "--clear-groups"} + command);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  };
  struct Case {
    const char* name;
    std::function<bool(const QString& root)> plant;
    // plant prepares the trap under the case's root. chosen is the path, relative to that root,
    // that chooseRuntimeDir must return afterwards.
    const char* chosen;  // below the case's folder
  };
  const Case cases[] = {
      {"another user's folder in a program folder anyone may write, its log a link to the user's file",
       [&](const QString& root) {
         // The other user's link makes the core's log path in that folder lead to victim.
         return asOther({"/bin/mkdir", "-p", root + "/program/Veltra/log"}) &&
                asOther({"/bin/ln", "-s", root + "/victim", root + "/program/Veltra/log/clash.log"});
       },
       "state/Veltra"},
      {"another user's folder under the state folder, which anyone may write",
       [&](const QString& root) {
         // Mode 01777 is sticky and world-writable, so the other user can create state/Veltra
         // inside it, with mode 0777.
         return ::chmod((root + "/state").toLocal8Bit().constData(), 01777) == 0 &&
                asOther({"/bin/mkdir", "-m", "0777", root + "/state/Veltra"});
       },
       "home/.local/state/Veltra"},
      {"the user's own folder whose log folder is another user's",
       [&](const QString& root) {
         // The user's own folder is opened to everyone just long enough for the other user to
         // create log inside it, then set back to 0700, so only its log folder belongs to someone
         // else.
         return QDir().mkdir(root + "/state/Veltra") &&
                ::chmod((root + "/state/Veltra").toLocal8Bit().constData(), 0777) == 0 &&
                asOther({"/bin/mkdir", root + "/state/Veltra/log"}) &&
                ::chmod((root + "/state/Veltra").toLocal8Bit().constData(), 0700) == 0;
       },
       "home/.local/state/Veltra"},
      {"a link in the folder's place",
       [&](const QString& root) { return QFile::link(root + "/elsewhere", root + "/state/Veltra"); },
       "home/.local/state/Veltra"},
      {"LOCALAPPDATA names a folder where another user made it first",
       [&](const QString& root) {
         // LOCALAPPDATA's folder is opened the same way so the other user can claim Veltra in it
         // first.
         return ::chmod((root + "/local").toLocal8Bit().constData(), 01777) == 0 &&
                asOther({"/bin/mkdir", root + "/local/Veltra"});
       },
       "state/Veltra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();
    ::chmod(root.toLocal8Bit().constData(), 0755);
    for (const char* sub : {"program", "state", "home", "local", "elsewhere"})
      ASSERT_TRUE(QDir(root).mkdir(sub));
    ::chmod((root + "/program").toLocal8Bit().constData(), 0777);  // refused as the runtime folder
    QFile victim(root + "/victim");
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("precious");
    victim.close();
    ASSERT_TRUE(c.plant(root));

    paths::RuntimeDirInputs in;
    in.programDir = (root + "/program").toStdString();
    in.separator = '/';
    // isWritable refuses the program folder. isOwnPrivate decides whether an existing candidate is
    // the user's own private folder, so folders made by others are passed over.
    in.isWritable = [](const std::string& d) {
      return ClashCoreConst::_isUsableProgramDir(QString::fromStdString(d));
    };
    in.isOwnPrivate = [](const std::string& d) {
      return ClashCoreConst::_isOwnRuntimeDir(QString::fromStdString(d));
    };
    const std::map<std::string, std::string> env = {{"LOCALAPPDATA", (root + "/local").toStdString()},
                                                    {"XDG_STATE_HOME", (root + "/state").toStdString()},
                                                    {"HOME", (root + "/home").toStdString()}};
    in.env = [&](const std::string& name) -> std::optional<std::string> {
      // LOCALAPPDATA is visible only in the case whose name starts with it. In the other cases the
      // chooser goes on to XDG_STATE_HOME and then to HOME/.local/state.
      if (name == "LOCALAPPDATA" && std::string(c.name).rfind("LOCALAPPDATA", 0) != 0) return std::nullopt;
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const std::string chosen = paths::chooseRuntimeDir(in);
    EXPECT_EQ(chosen, (root + "/" + c.chosen).toStdString());
    struct stat st {};
    // lstat is used rather than stat, so a link in the chosen place fails the directory and owner
    // checks instead of reporting its target.
    ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The chosen folder must belong to the user and have exactly mode 0700, with no set-id or
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "made for the user alone";
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), QByteArray("precious"));
    victim.close();
  }
}
#endif

TEST(RuntimeDir, AppSupportPathIsSetOnce) {
  // resetForTesting clears the path so the unset state can be checked. logPath() before
  // setAppSupportPath throws a logic_error whose text names appSupportPath.
  ClashCoreConst::resetForTesting();
  try {
    ClashCoreConst::logPath();
    FAIL() << "reading before the assignment must fail";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("appSupportPath"), std::string::npos);
  }
  ClashCoreConst::setAppSupportPath("/srv/veltra");
  EXPECT_EQ(ClashCoreConst::appSupportPath(), "/srv/veltra");
  // Each derived path is built from the support path and returned with native separators.
  EXPECT_EQ(ClashCoreConst::logPath(), QDir::toNativeSeparators("/srv/veltra/log"));
  EXPECT_EQ(ClashCoreConst::coreLogPath(), QDir::toNativeSeparators("/srv/veltra/log/clash.log"));
  EXPECT_EQ(ClashCoreConst::configPath(), QDir::toNativeSeparators("/srv/veltra/config.json"));
  try {
    ClashCoreConst::setAppSupportPath("/other");
    FAIL() << "a second assignment must fail";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("appSupportPath"), std::string::npos);
  }
  // The refused second assignment leaves the first value in place.
  EXPECT_EQ(ClashCoreConst::appSupportPath(), "/srv/veltra");
  ClashCoreConst::resetForTesting();
}

TEST(AppVersionTest, ProductVersionForms) {
  struct Case {
    std::optional<std::string> product;
    bool throws;
    const char* expected;
  };
  // Traced cases: the text from '+' on is dropped and " 3.1 " is trimmed. Blank text, no answer,
  // "+77" (whose part before '+' is empty) and a reader that throws all give "0.0.0".
  const std::vector<Case> cases = {
      {"2.0.1+20260814", false, "2.0.1"}, {" 3.1 ", false, "3.1"}, {"   ", false, "0.0.0"},
      {std::nullopt, false, "0.0.0"},     {"+77", false, "0.0.0"}, {"1.0", true, "0.0.0"},
  };
  for (const auto& c : cases) {
    AppVersion::resetForTesting();
    int reads = 0;
    // reads counts calls to the injected reader. The cache filled by the first current() must also
    // hold the fallback after the reader throws.
    AppVersion::setReaderForTesting([&]() -> std::optional<std::string> {
      ++reads;
      if (c.throws) {
        throw std::runtime_error("no version block");
      }
      return c.product;
    });
    EXPECT_EQ(AppVersion::current(), QString::fromLatin1(c.expected));
    EXPECT_EQ(AppVersion::current(), QString::fromLatin1(c.expected));
    EXPECT_EQ(reads, 1) << "the second call must answer from the cache";
  }
  AppVersion::resetForTesting();
}

TEST(AppVersionTest, WithoutAReaderOfItsOwnTheVersionIsTheBuildsProductVersion) {
  AppVersion::resetForTesting();
  // With no reader set, current() gives the version the build passes in as
  // VELTRA_TEST_APP_VERSION.
  EXPECT_EQ(AppVersion::current().toStdString(), VELTRA_TEST_APP_VERSION);
  AppVersion::resetForTesting();
}

TEST(AppVersionTest, ConfigVersionParamsKeepOrder) {
  const auto body = nlohmann::ordered_json::parse(R"({"id": 7, "level": 0})");
  // Returns a changed copy: clientVersion gets the given text, configVersion and version get 5,
  // and new keys go after the existing ones in their order.
  const auto out = withConfigVersionParams(body, "2.0.1");
  EXPECT_EQ(out.dump(), R"({"id":7,"level":0,"clientVersion":"2.0.1","configVersion":5,"version":5})");
  EXPECT_EQ(body.dump(), R"({"id":7,"level":0})") << "the body itself stays unchanged";

  const auto withVersion = nlohmann::ordered_json::parse(R"({"version": 3, "id": 7})");
  // A version key that already exists keeps its first position and only has its value replaced by
  // 5.
  EXPECT_EQ(withConfigVersionParams(withVersion, "1").dump(),
            R"({"version":5,"id":7,"clientVersion":"1","configVersion":5})");
}

}  // namespace
}  // namespace veltra
