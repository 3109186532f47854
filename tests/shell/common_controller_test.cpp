/*
 * Tests CommonController, which maps page keys to page and tab indexes, stores the locale and the
 * switches in GlobalData, registers launch at start-up, and on construction reads an installer's
 * ServiceCfg.ini from the working folder to pick the language once. Each test builds the
 * controller through make(), whose dependencies record refreshes, applied locales and toasts in
 * lists and pass start-up registration to FakeLaunchAtStartup. SetUp points the logger and
 * preference store at a temporary folder and resets the shared GlobalData. TearDown resets them
 * again and reloads the English catalogue, so no stored locale, pending save or loaded language
 * carries into the next test.
 */
#include "common/app_logger.h"
#include "common/global_data.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "generated/l10n.h"
#include "ui/ports/launch_at_startup_port.h"
#include "ui/widget_screens.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

namespace veltra {
namespace {

// Empty bytes when the file cannot be read, so a missing file compares as empty.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncates, so each loop case fully replaces the previous case's file. An ASSERT here only leaves
// this helper, not the test.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Records what would be registered with the system; can refuse.
class FakeLaunchAtStartup : public LaunchAtStartupPort {
 public:
  // Only records the name and program; nothing is registered.
  void setup(const QString& name, const QString& program) override {
    appName = name;
    programPath = program;
  }
  // Each call is recorded, refused ones too. registered changes only when not refused, so tests
  // can check both the call sequence and the final state.
  bool enable(QString* error) override {
    calls << QStringLiteral("enable");
    if (refuse) {
      *error = QStringLiteral("access denied");
      return false;
    }
    registered = true;
    return true;
  }
  bool disable(QString* error) override {
    calls << QStringLiteral("disable");
    if (refuse) {
      *error = QStringLiteral("access denied");
      return false;
    }
    registered = false;
    return true;
  }
  bool isEnabled() override { return registered; }

  QString appName, programPath;
  QStringList calls;
  bool registered = false;
  // When true, enable and disable both fail with "access denied" and leave registered as it was.
  bool refuse = false;
};

class CommonControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::initAt(QDir(dir_.path()).filePath("log"));
    GlobalData::resetForTesting();
    PreferenceStore::setSharedDirectory(QDir(dir_.path()).filePath("prefs"));
    QDir().mkpath(work());
  }
  void TearDown() override {
    GlobalData::resetForTesting();
    AppLogger::resetForTesting();
    // Reloads English because one test switches the global catalogue to German through the real
    // defaults.
    S::load(LocaleTag{"en", std::nullopt, std::nullopt});
  }

  // Each callback appends to a fixture list; setLaunchAtStartup picks enable or disable from the
  // flag and passes the error pointer through. workingFolder is the only place the installer file
  // is looked for.
  std::unique_ptr<CommonController> make() {
    CommonController::Deps deps;
    deps.refreshNodes = [this] { refreshes << QStringLiteral("nodes"); };
    deps.refreshAccount = [this] { refreshes << QStringLiteral("account"); };
    deps.applyLocale = [this](const QString& code) { applied << code; };
    deps.toast = [this](const QString& text) { toasts << text; };
    deps.setLaunchAtStartup = [this](bool enable, QString* error) {
      return enable ? startup->enable(error) : startup->disable(error);
    };
    deps.launchAtStartupEnabled = [this] { return startup->isEnabled(); };
    deps.workingFolder = work();
    return std::make_unique<CommonController>(deps);
  }

  QString work() const { return QDir(dir_.path()).filePath("work"); }
  QString ini() const { return QDir(work()).filePath("ServiceCfg.ini"); }
  QString logText() const { return QString::fromUtf8(readAll(AppLogger::currentFilePath())); }

  QTemporaryDir dir_;
  std::shared_ptr<FakeLaunchAtStartup> startup = std::make_shared<FakeLaunchAtStartup>();
  QStringList refreshes, applied, toasts;
};

TEST_F(CommonControllerTest, PagesMapToTabsAndRefreshOnArrival) {
  auto c = make();
  QSignalSpy pages(c.get(), &CommonController::pageRequested);
  struct Case {
    QString key;
    int page;
    double tab;
    QString refresh;
  };
  // For example, "setting" shows page 1 with tab 4 and no refresh, while "login" shows page 4 but
  // highlights tab 1, the same tab as "account", and refreshes the account.
  const Case cases[] = {
      {"home", 0, 0, "nodes"},    {"setting", 1, 4, ""},      {"account", 2, 1, "account"},
      {"share", 3, 2, "account"}, {"login", 4, 1, "account"}, {"msg", 5, 3, ""},
  };
  // The spy and the list are cleared for each case, so every check sees one toPage call only.
  for (const Case& k : cases) {
    refreshes.clear();
    pages.clear();
    c->toPage(k.key);
    ASSERT_EQ(pages.size(), 1) << k.key.toStdString();
    EXPECT_EQ(pages.at(0).at(0).toInt(), k.page) << k.key.toStdString();
    EXPECT_EQ(c->pageIndex(), k.page);
    EXPECT_EQ(c->itemIndex(), k.tab) << k.key.toStdString();
    EXPECT_EQ(refreshes, k.refresh.isEmpty() ? QStringList() : QStringList{k.refresh}) << k.key.toStdString();
  }
  // "home" refreshes every time, even when it is already shown.
  c->toPage("home");
  refreshes.clear();
  c->toPage("home");
  EXPECT_EQ(refreshes, QStringList{"nodes"});

  // An unknown key changes neither the page nor the highlight.
  c->toPage("msg");
  // "msg" is shown first, so an unknown key can be seen to leave page 5 and tab 3 as they were.
  pages.clear();
  refreshes.clear();
  c->toPage("nowhere");
  EXPECT_EQ(pages.size(), 0);
  EXPECT_EQ(c->pageIndex(), 5);
  EXPECT_EQ(c->itemIndex(), 3.0);
  EXPECT_EQ(c->getTabIndex("nowhere"), std::nullopt);
  EXPECT_TRUE(refreshes.isEmpty());
}

TEST_F(CommonControllerTest, LanguageTableHasTheSixteenCodesInOrder) {
  QStringList codes;
  for (const auto& e : CommonController::languageList()) codes << e.type;
  EXPECT_EQ(codes.join(","), "en,es,fr,de,it,ja,ko,pt,ru,ar,af,el,hi,id,fa,ms");
  // Code and label are separate fields: position 10 has code af but label Nederlands, so labels
  // are not derived from codes.
  EXPECT_EQ(CommonController::languageList()[10].label, QStringLiteral("Nederlands"));
  EXPECT_EQ(CommonController::languageList()[15].value, QStringLiteral("Malaysia"));
}

TEST_F(CommonControllerTest, LocaleSetterStoresCanonicalCodeAndSwitchesLive) {
  auto c = make();
  QSignalSpy changed(c.get(), &CommonController::changed);
  // "in" is stored, applied and saved as "id": the setter makes the code canonical before it
  // reaches GlobalData or the locale callback.
  c->setLocale("in");
  EXPECT_EQ(c->locale(), "id");
  EXPECT_EQ(GlobalData::appData().currentLocale, "id");
  EXPECT_EQ(applied, QStringList{"id"});
  EXPECT_TRUE(GlobalData::hasPendingSave());
  EXPECT_EQ(changed.size(), 1);
}

TEST_F(CommonControllerTest, StoredLanguageIsRestoredAtConstruction) {
  GlobalData::appDataForTesting().currentLocale = "fa";
  auto c = make();
  EXPECT_EQ(c->locale(), "fa");
  EXPECT_EQ(applied, QStringList{"fa"});
  // Nothing stored: the locale callback decides, the constructor does not.
  GlobalData::appDataForTesting().currentLocale.clear();
  applied.clear();
  // With nothing stored, the constructor calls no applyLocale and locale() reports "en".
  auto fresh = make();
  EXPECT_EQ(fresh->locale(), "en");
  EXPECT_TRUE(applied.isEmpty());
}

TEST_F(CommonControllerTest, DefaultLocaleSwitchLoadsTheCatalogueAndQLocale) {
  // The default constructor uses the Screens found in ControllerRegistry for its language switch,
  // so one is registered here and removed at the end.
  ControllerRegistry::put<Screens>(std::make_shared<WidgetScreens>());
  CommonController c;  // real defaults: the screens' language switch
  c.setLocale("de");
  EXPECT_EQ(QLocale().language(), QLocale::German);
  EXPECT_EQ(S::of().settings(), QStringLiteral("Einstellungen"));
  c.setLocale("en");
  EXPECT_EQ(S::of().settings(), QStringLiteral("Settings"));
  ControllerRegistry::remove<Screens>();
}

// The text in UTF-16 without a byte-order mark, little or big endian.
QByteArray utf16(const QString& text, bool bigEndian = false) {
  // The encoder writes no byte-order mark; the cases that need one prepend it by hand.
  QStringEncoder encoder(bigEndian ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
  return encoder.encode(text);
}

// By the cases: a language name found in the file sets the locale, with the table's order deciding
// when several appear (English before German), and a name that is part of a word still counts
// (Dutch-Belgian gives af). A "false" anywhere in the file skips the rule. The file is marked even
// when no name matches (Malay). A file cut inside a UTF-16 character is left alone.
TEST_F(CommonControllerTest, InstallerFileChoosesTheLanguageOnce) {
  const QByteArray utf8Mark = "\nInit=false\n";
  struct Case {
    const char* name;
    QByteArray text;
    QString locale;   // after the rule ran (the stored one is "ru")
    QByteArray mark;  // what the rule appends, in the file's own encoding; empty: not marked
  };
  const Case cases[] = {
      {"German", "[Setup]\r\nLanguage=German\r\n", "de", utf8Mark},
      {"first in table wins", "Language=German\nFallback=English\n", "en", utf8Mark},
      {"false anywhere", "Language=German\nAutoStart=false\n", "ru", {}},
      {"part of a word", "Language=Dutch-Belgian\n", "af", utf8Mark},
      {"no English name", "Language=Malay\n", "ru", utf8Mark},
      // What Windows installers write besides UTF-8.
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBFLanguage=German\r\n", "de", utf8Mark},
      {"ANSI code page", "Dir=C:\\Program Files\\V\xE8ltra\r\nLanguage=German\r\n", "de", utf8Mark},
      {"UTF-16 with a byte-order mark", "\xFF\xFE" + utf16("Language=German\r\n"), "de",
       utf16("\nInit=false\n")},
      {"UTF-16 big endian with a byte-order mark", "\xFE\xFF" + utf16("Language=German\r\n", true), "de",
       utf16("\nInit=false\n", true)},
      {"UTF-16 without a byte-order mark", utf16("[Setup]\r\nLanguage=German\r\n"), "de",
       utf16("\nInit=false\n")},
      {"UTF-16 holding false", utf16("Language=German\r\nAutoStart=false\r\n"), "ru", {}},
      {"UTF-16 cut in a character", "\xFF\xFE" + utf16("Language=German").chopped(1), "ru", {}},
  };
  // Each case starts with "ru" stored, so a case that changes nothing ends with "ru".
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    writeFile(ini(), k.text);
    GlobalData::appDataForTesting().currentLocale = "ru";
    auto c = make();
    EXPECT_EQ(c->locale(), k.locale);
    EXPECT_EQ(QString::fromStdString(GlobalData::appData().currentLocale), k.locale);
    const QByteArray after = readAll(ini());
    // Compared as hex, so the file must be its original bytes followed by exactly the mark, in the
    // file's own encoding; the existing text is never rewritten.
    EXPECT_EQ(after.toHex(' '), (k.text + k.mark).toHex(' '));
    if (!k.mark.isEmpty()) {
      // The next start finds the mark and leaves language and file alone.
      GlobalData::appDataForTesting().currentLocale = "ru";
      auto next = make();
      EXPECT_EQ(next->locale(), "ru");
      EXPECT_EQ(readAll(ini()), after);
    }
  }
  // Checked once after all the cases, so it shows only that some case was logged as a read
  // failure.
  EXPECT_TRUE(logText().contains("read INI file failed")) << logText().toStdString();
}

TEST_F(CommonControllerTest, InstallerFileIsLookedForInTheWorkingFolderOnly) {
  GlobalData::appDataForTesting().currentLocale = "en";
  QDir().mkpath(QDir(dir_.path()).filePath("program"));
  // A file in another folder, such as the program's, is neither read nor written.
  const QString elsewhere = QDir(dir_.path()).filePath("program/ServiceCfg.ini");
  writeFile(elsewhere, "Language=German\n");
  auto c = make();
  EXPECT_EQ(c->locale(), "en");
  EXPECT_EQ(readAll(elsewhere), QByteArray("Language=German\n"));
}

#ifndef _WIN32
// The mark is never appended through a link planted at the file's name.
TEST_F(CommonControllerTest, AnInstallerFileThatIsALinkIsNotWrittenThrough) {
  const QString victim = QDir(dir_.path()).filePath("victim.ini");
  writeFile(victim, "Language=German\n");
  QDir().mkpath(work());
  // The link sits at the installer file's name in the working folder and points outside it.
  ASSERT_TRUE(QFile::link(victim, ini()));
  GlobalData::appDataForTesting().currentLocale = "ru";
  auto c = make();
  EXPECT_EQ(readAll(victim), QByteArray("Language=German\n"));
  EXPECT_TRUE(logText().contains("mark INI file failed")) << logText().toStdString();
}
#endif

TEST_F(CommonControllerTest, UnwritableInstallerFileIsLoggedAndTheChoiceStays) {
  // The mark cannot be written: the file may not grow (file size limit, which binds root too);
  // the log stays far below that size.
  const QByteArray text = "Language=German\n" + QByteArray(200000, '#') + "\n";
  writeFile(ini(), text);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // The limit equals the file's current size, so appending the mark fails.
  small.rlim_cur = static_cast<rlim_t>(text.size());
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
  // process; the handler and the limit are put back before any ASSERT can leave the test.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  GlobalData::appDataForTesting().currentLocale = "en";
  std::unique_ptr<CommonController> c;
  EXPECT_NO_THROW(c = make());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(c);
  // The language choice stays even though the mark could not be written.
  EXPECT_EQ(c->locale(), "de");
  // Only the original length is compared, so the check holds whether or not part of the mark got
  // in.
  EXPECT_EQ(readAll(ini()).left(text.size()), text);
  EXPECT_TRUE(logText().contains("mark INI file failed")) << logText().toStdString();
}

TEST_F(CommonControllerTest, SwitchesAreStoredAndSaved) {
  GlobalData::appDataForTesting().autoConnect = true;
  GlobalData::appDataForTesting().background = true;
  auto c = make();
  EXPECT_TRUE(c->autoConnect());
  EXPECT_TRUE(c->background());
  QSignalSpy changed(c.get(), &CommonController::changed);
  c->setAutoConnect(false);
  c->setBackground(false);
  EXPECT_FALSE(GlobalData::appData().autoConnect);
  EXPECT_FALSE(GlobalData::appData().background);
  EXPECT_EQ(changed.size(), 2);
  // Writes the pending save at once, so the file can be read right away.
  GlobalData::flush();
  const QByteArray saved = readAll(QDir(dir_.path()).filePath("prefs/preferences.json"));
  EXPECT_TRUE(saved.contains("\"autoConnect\":false")) << saved.toStdString();
}

TEST_F(CommonControllerTest, StartUpSwitchRegistersAndRemoves) {
  auto c = make();
  c->setStartUp(true);
  EXPECT_TRUE(startup->registered);
  EXPECT_TRUE(c->startUp());
  EXPECT_TRUE(GlobalData::appData().startUp);
  c->setStartUp(false);
  c->setStartUp(false);  // nothing registered: removing again is harmless
  EXPECT_FALSE(startup->registered);
  // The second removal is passed on too; the controller does not skip it because nothing is
  // registered.
  EXPECT_EQ(startup->calls, (QStringList{"enable", "disable", "disable"}));
  EXPECT_TRUE(toasts.isEmpty());
}

TEST_F(CommonControllerTest, RefusedRegistrationIsNotShownAsSuccess) {
  auto c = make();
  startup->refuse = true;
  QSignalSpy changed(c.get(), &CommonController::changed);
  c->setStartUp(true);
  // After the refusal the switch reads off again and GlobalData keeps false.
  EXPECT_FALSE(c->startUp());
  EXPECT_FALSE(GlobalData::appData().startUp);
  EXPECT_EQ(toasts.size(), 1);
  EXPECT_TRUE(toasts.value(0).contains("Run on system startup")) << toasts.value(0).toStdString();
  EXPECT_GE(changed.size(), 2);  // the flip, then the return to the real state
  EXPECT_TRUE(logText().contains("launch at start-up registration failed: access denied"))
      << logText().toStdString();
  // A refused removal keeps the switch on, as the system still starts the program.
  startup->refuse = false;
  c->setStartUp(true);
  startup->refuse = true;
  // The refused removal leaves both the switch and the stored flag on.
  c->setStartUp(false);
  EXPECT_TRUE(c->startUp());
  EXPECT_TRUE(GlobalData::appData().startUp);
}

}  // namespace
}  // namespace veltra
