/*
 * Tests the application state that GlobalData keeps in a preferences JSON file through
 * PreferenceStore. They cover first runs and install days, debounced and immediate saves, setting
 * aside unreadable records, files that are links or owned by someone else, full disks, token
 * sealing, the preferences location and EventBus delivery. Each fixture test logs into its own
 * temporary folder and installs a manual timer source before resetting GlobalData, so save timers
 * fire only when the test advances clock_. The shared store is pointed at a folder before
 * GlobalData::init, because init reads and writes through it.
 */
#include "bean/events.h"
#include "common/app_logger.h"
#include "common/global_data.h"

#include "veltra/test/qt_async.h"
#include "veltra/test/small_disk.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <type_traits>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace veltra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Each group of saved fields is written only by its owner: nobody else can make the group's key
// (the owners are GlobalData's friends of each key), and the record itself is read-only.
static_assert(!std::is_default_constructible_v<GlobalData::AccountKey>);
static_assert(!std::is_default_constructible_v<GlobalData::SettingsKey>);
static_assert(!std::is_default_constructible_v<GlobalData::ProxyPortKey>);
static_assert(!std::is_default_constructible_v<GlobalData::NodesKey>);
static_assert(!std::is_default_constructible_v<GlobalData::SplitListsKey>);
// appData() hands out a const reference, so tests change fields only through appDataForTesting().
static_assert(std::is_const_v<std::remove_reference_t<decltype(GlobalData::appData())>>);

// Returns an empty array when the file cannot be opened, so a missing file reads the same as an
// empty one.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Parent folders are made first so a test can plant a file before the store has made its folder. A
// failed ASSERT here ends only this helper, not the calling test.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

class StateTest : public ::testing::Test {
 protected:
  // The fixed clock makes every install day resolved on a first run come out as the same UTC day
  // the tests expect.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::initAt(QDir(dir_.path()).filePath("log"));
    clock_.setNow(Clock::time_point(std::chrono::milliseconds(1786751999000)));  // 2026-08-14T23:59:59Z
    GlobalData::setTimerSource(&clock_);
    GlobalData::resetForTesting();
  }
  // The timer source is cleared before the reset because clock_ is destroyed with the fixture
  // while GlobalData outlives it.
  void TearDown() override {
    GlobalData::setTimerSource(nullptr);
    GlobalData::resetForTesting();
    AppLogger::resetForTesting();
  }

  QString prefsDir() const { return QDir(dir_.path()).filePath("prefs"); }
  QString prefsFile() const { return QDir(prefsDir()).filePath("preferences.json"); }
  void openStore() { PreferenceStore::setSharedDirectory(prefsDir()); }
  void storeText(const QByteArray& text) { writeFile(prefsFile(), text); }
  Json savedDocument() const { return Json::parse(readAll(prefsFile()).toStdString()); }
  // Files set aside as unreadable sit next to the store as preferences.json.<something>.
  QStringList asideFiles() const { return QDir(prefsDir()).entryList({"preferences.json.*"}, QDir::Files); }
  QString logText() const { return QString::fromUtf8(readAll(AppLogger::currentFilePath())); }

  QTemporaryDir dir_;
  ManualTimerSource clock_;
};

// With no file yet, init resolves the install day from the clock and writes at once. It leaves
// nothing pending, and the stored record equals a default AppData with only installDay set.
TEST_F(StateTest, FirstRunWritesTheNewRecordAtOnce) {
  openStore();
  GlobalData::init();
  EXPECT_EQ(GlobalData::appData().installDay, "2026-08-14");
  EXPECT_EQ(GlobalData::preferences().writeCount(), 1u);
  EXPECT_FALSE(GlobalData::hasPendingSave());
  const Json doc = savedDocument();
  AppData expected;
  expected.installDay = "2026-08-14";
  EXPECT_EQ(doc.at("app_data"), expected.toJson());
}

// A non-empty install day is kept with no write; an empty or whitespace-only one is replaced by
// the clock's day and written once. proxyPort shows the other fields survive.
TEST_F(StateTest, InstallDayIsKeptOrResolved) {
  struct Case {
    const char* stored;
    const char* expected;
    bool writes;
  };
  const std::vector<Case> cases = {
      {"2025-01-02", "2025-01-02", false},
      {"  ", "2026-08-14", true},
      {"", "2026-08-14", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case needs a fresh init, and the file is written before openStore so the store reads
    // this case's text.
    GlobalData::resetForTesting();
    AppData stored;
    stored.installDay = c.stored;
    stored.proxyPort = "7000";
    storeText(QByteArray::fromStdString(Json{{"app_data", stored.toJson()}}.dump()));
    openStore();
    GlobalData::init();
    EXPECT_EQ(GlobalData::appData().installDay, c.expected);
    EXPECT_EQ(GlobalData::appData().proxyPort, "7000");
    EXPECT_EQ(GlobalData::preferences().writeCount(), c.writes ? 1u : 0u);
  }
}

// Any value with a non-space character is returned as it is, spaces included; a blank one becomes
// the UTC date of the given time. For example, 23:30 at UTC-2 is 01:30 UTC, so the following day
// is returned. Times before the epoch work too.
TEST_F(StateTest, ResolveInstallDay) {
  const auto at = [](const char* iso) {
    return Clock::time_point(
        std::chrono::milliseconds(QDateTime::fromString(iso, Qt::ISODate).toMSecsSinceEpoch()));
  };
  EXPECT_EQ(GlobalData::resolveInstallDay(" 2025-01-02 ", at("2026-01-01T00:00:00Z")), " 2025-01-02 ");
  EXPECT_EQ(GlobalData::resolveInstallDay("\t", at("2026-03-05T23:59:59Z")), "2026-03-05");
  EXPECT_EQ(GlobalData::resolveInstallDay("", at("2026-03-05T23:30:00-02:00")), "2026-03-06")
      << "the UTC day counts";
  EXPECT_EQ(GlobalData::resolveInstallDay("", at("1969-12-31T23:00:00Z")), "1969-12-31");
}

TEST_F(StateTest, DebouncedSaveWritesOnceAfterTheBurst) {
  openStore();
  GlobalData::init();
  auto& store = GlobalData::preferences();
  const auto before = store.writeCount();
  // Five calls 100 ms apart put the last call at 400 ms, and the loop leaves the clock at 500 ms.
  // A 500 ms debounce from the last call is due at 900 ms, which the next two advances straddle. A
  // timer counted from the first call would have fired at 500 ms instead.
  for (int i = 0; i < 5; ++i) {
    GlobalData::appDataForTesting().readMsgIds.push_back(i);
    GlobalData::saveAppData();
    clock_.advance(100ms);
  }
  // The fifth call was 100 ms ago: the write is due 400 ms from now.
  clock_.advance(399ms);
  EXPECT_EQ(store.writeCount(), before);
  clock_.advance(1ms);
  EXPECT_EQ(store.writeCount(), before + 1);
  // The record is serialised when the timer fires, so all five ids pushed during the burst are in
  // it.
  EXPECT_EQ(savedDocument()["app_data"]["readMsgIds"].dump(), "[0,1,2,3,4]")
      << "the record as it was when the timer fired";
  // One burst gives one write; the timer does not repeat.
  clock_.advance(5s);
  EXPECT_EQ(store.writeCount(), before + 1);

  // An immediate save writes at once and cancels the pending one.
  GlobalData::saveAppData();
  // The immediate save 200 ms after a debounced one writes once and cancels the pending timer, so
  // the count stays at +2 after a further second.
  clock_.advance(200ms);
  GlobalData::saveAppData(true);
  EXPECT_EQ(store.writeCount(), before + 2);
  clock_.advance(1s);
  EXPECT_EQ(store.writeCount(), before + 2);

  // flush() writes a pending save now, and nothing when none is pending.
  GlobalData::appDataForTesting().autoConnect = true;
  GlobalData::saveAppData();
  GlobalData::flush();
  EXPECT_EQ(store.writeCount(), before + 3);
  EXPECT_TRUE(savedDocument()["app_data"]["autoConnect"].get<bool>());
  GlobalData::flush();
  clock_.advance(1s);
  EXPECT_EQ(store.writeCount(), before + 3);
}

// When the file as a whole cannot be read (not JSON, not an object, a number beyond a double), the
// whole file is set aside and its other keys are lost. When only app_data is bad, only that value
// is set aside and the other keys are kept. In every case start-up gets a default record and saves
// it.
TEST_F(StateTest, UnreadableDocumentsAreKeptAsideAndStartUpGoesOn) {
  struct Case {
    const char* name;
    const char* fileText;
    bool otherKeysSurvive;  // the store itself was readable
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"app_data\": {\"token\": \"abc\"", false},
      {"not an object", "[1, 2, 3]", false},
      {"wrongly typed value",
       R"({"api_endpoint_last_good": "https://b", "app_data": {"token": "t", "autoConnect": "yes"}})", true},
      {"number beyond 64 bits",
       R"({"api_endpoint_last_good": "https://b", "app_data": {"bypasserType": 1e300}})", true},
      {"number beyond a double", R"({"app_data": {"bypasserType": 1e400}})", false},
      {"text that is not JSON", R"({"api_endpoint_last_good": "https://b", "app_data": "{oops"})", true},
      {"not a document", R"({"api_endpoint_last_good": "https://b", "app_data": 17})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalData::resetForTesting();
    // Removing the folder leaves exactly one set-aside file per case for the size check below.
    QDir(prefsDir()).removeRecursively();
    storeText(c.fileText);
    openStore();
    GlobalData::init();
    EXPECT_EQ(GlobalData::appData().installDay, "2026-08-14");
    // 20080 is what a fresh record holds, showing that nothing from the unreadable data was taken
    // over.
    EXPECT_EQ(GlobalData::appData().proxyPort, "20080");
    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), 1) << aside.join(",").toStdString();
    const QByteArray kept = readAll(QDir(prefsDir()).filePath(aside.first()));
    if (c.otherKeysSurvive) {
      EXPECT_EQ(savedDocument()["api_endpoint_last_good"], "https://b");
      const Json original = Json::parse(c.fileText)["app_data"];
      // An app_data held as a string is set aside as its contents, any other value as its JSON
      // text.
      const std::string expectedText = original.is_string() ? original.get<std::string>() : original.dump();
      EXPECT_EQ(kept.toStdString(), expectedText);
    } else {
      EXPECT_EQ(kept, QByteArray(c.fileText));
    }
    EXPECT_EQ(savedDocument()["app_data"]["installDay"], "2026-08-14") << "a usable new record was saved";
    EXPECT_TRUE(logText().contains("unreadable")) << logText().toStdString();
  }
}

// The earlier form stores app_data as a string holding the record's JSON text. init parses it,
// loads it unchanged and sets nothing aside.
TEST_F(StateTest, EarlierTextFormLoads) {
  AppData stored;
  stored.installDay = "2024-05-06";
  stored.currentLocale = "de";
  storeText(QByteArray::fromStdString(Json{{"app_data", stored.toJson().dump()}}.dump()));
  openStore();
  GlobalData::init();
  EXPECT_EQ(GlobalData::appData(), stored);
  EXPECT_TRUE(asideFiles().isEmpty());
}

// Store keys written before init persist next to app_data, and a removed key is absent when a
// second store reopens the folder. The Hidden listing shows that no temporary file is left behind.
TEST_F(StateTest, StoreKeysPersistAndWritesAreAtomic) {
  openStore();
  auto& store = GlobalData::preferences();
  ASSERT_TRUE(store.setValue(PreferenceStore::kApiEndpointLastGood, "https://api.example"));
  ASSERT_TRUE(store.setValue(PreferenceStore::kTrafficReportSeq, 41));
  ASSERT_TRUE(store.setValue(PreferenceStore::kTrafficReportQueue, Json::array({Json{{"seq", 41}}})));
  ASSERT_TRUE(store.remove(PreferenceStore::kTrafficReportQueue));
  GlobalData::init();

  PreferenceStore reopened(prefsDir());
  ASSERT_TRUE(reopened.open());
  EXPECT_EQ(reopened.value(PreferenceStore::kApiEndpointLastGood), Json("https://api.example"));
  EXPECT_EQ(reopened.value(PreferenceStore::kTrafficReportSeq), Json(41));
  EXPECT_FALSE(reopened.value(PreferenceStore::kTrafficReportQueue).has_value());
  EXPECT_TRUE(reopened.value(PreferenceStore::kAppData).has_value());
  EXPECT_EQ(QDir(prefsDir()).entryList(QDir::Files | QDir::Hidden), QStringList({"preferences.json"}))
      << "no temporary file is left behind";
}

#ifndef _WIN32
// A state file that is a link, or another user's file, is neither read nor written through.
TEST_F(StateTest, AStateFileThatIsALinkOrAnotherUsersIsLeftAlone) {
  const QString victim = QDir(dir_.path()).filePath("victim.json");
  struct Case {
    const char* what;
    std::function<void()> plant;
    QString untouched;  // the file that must keep its bytes
  };
  const Case cases[] = {
      {"a link to another file", [&] { ASSERT_TRUE(QFile::link(victim, prefsFile())); }, victim},
      {"another user's file",
       [&] {
         storeText(R"({"app_data":{"currentLocale":"theirs"}})");
         ASSERT_EQ(::chown(prefsFile().toLocal8Bit().constData(), 65534, 65534), 0);
       },
       prefsFile()},
  };
  for (const Case& c : cases) {
    // Changing a file's owner needs root, so the another-user case runs only when the effective
    // user id is 0.
    if (QString(c.what).contains("another user") && ::geteuid() != 0) continue;
    // The outside file is rewritten and the store file removed on each pass, so both cases start
    // alike and the link can be created.
    writeFile(victim, R"({"app_data":{"currentLocale":"victim"}})");
    QFile::remove(prefsFile());
    QDir().mkpath(prefsDir());
    c.plant();
    const QByteArray before = readAll(c.untouched);
    GlobalData::resetForTesting();
    openStore();
    // The store refuses to open, but init and the save still run. The save leaves the untouched
    // file's bytes as they were and logs the refusal.
    EXPECT_FALSE(GlobalData::preferences().isOpen()) << c.what;
    GlobalData::init();
    GlobalData::appDataForTesting().currentLocale = "mine";
    GlobalData::saveAppData(true);
    EXPECT_EQ(readAll(c.untouched), before) << c.what;
    EXPECT_TRUE(logText().contains("preference store refused")) << c.what;
  }
}
#endif

// A full disk: QSaveFile alone commits a small buffered write that never reached the file, so
// the state became an empty file. Each save must fail, say so in the log, and keep the old state.
TEST_F(StateTest, ASaveOnAFullDiskKeepsTheOldStateAndIsLogged) {
  test::SmallDisk disk(QDir(dir_.path()).filePath("small").toStdString());
  if (!disk.available()) GTEST_SKIP() << "no small file system to fill here";
  const QString folder = QString::fromStdString(disk.folder().string());
  PreferenceStore::setSharedDirectory(folder);
  const QString file = QDir(folder).filePath("preferences.json");
  GlobalData::init();
  GlobalData::appDataForTesting().currentLocale = "de";
  GlobalData::saveAppData(true);
  const QByteArray before = readAll(file);
  ASSERT_TRUE(before.contains("\"de\""));
  disk.fill();
  // Each size must fail the same way, leaving the old bytes, whether the document fits a small
  // buffered write or not.
  for (int ids : {1, 700, 3000}) {  // documents of about 1.4, 4.5 and 16 kB
    GlobalData::appDataForTesting().currentLocale = "fr";
    GlobalData::appDataForTesting().readMsgIds.assign(static_cast<std::size_t>(ids), 12345);
    GlobalData::saveAppData(true);
    EXPECT_EQ(readAll(file), before) << ids;
  }
  EXPECT_TRUE(logText().contains("ERROR saveAppData failed: could not write")) << logText().toStdString();
  // Failed saves leave no temporary file beside the store and the filler.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList({"filler", "preferences.json"}));

  // Once there is room again the next save goes out whole.
  disk.makeRoom();
  GlobalData::saveAppData(true);
  EXPECT_EQ(Json::parse(readAll(file).toStdString()).at("app_data").at("currentLocale"), "fr");
  // The shared directory is global, so it is pointed back at this fixture's folder before the
  // small disk goes away.
  PreferenceStore::setSharedDirectory(prefsDir());
}

// A hundred nested arrays: the store still opens, but it treats the document as unreadable, sets
// it aside and reads no key from it.
TEST_F(StateTest, DeeplyNestedDocumentIsRefused) {
  const std::string deep = R"({"x": )" + std::string(100, '[') + std::string(100, ']') + "}";
  storeText(QByteArray::fromStdString(deep));
  openStore();
  EXPECT_TRUE(GlobalData::preferences().isOpen());
  EXPECT_EQ(asideFiles().size(), 1);
  EXPECT_FALSE(GlobalData::preferences().value("x").has_value());
}

// Seals by reversing and tagging; opens only what it sealed.
class FakeSealer : public TokenSealer {
 public:
  bool available() const override { return true; }
  std::optional<std::string> seal(const std::string& plain) const override {
    return "fake:" + std::string(plain.rbegin(), plain.rend());
  }
  // rfind with position 0 is a prefix test, so anything not starting with "fake:" fails to open.
  std::optional<std::string> open(const std::string& sealed) const override {
    if (sealed.rfind("fake:", 0) != 0) {
      return std::nullopt;
    }
    const std::string body = sealed.substr(5);
    return std::string(body.rbegin(), body.rend());
  }
};

// All three token fields are sealed on save, so neither plain token appears on disk, and they read
// back intact after a reset. The file and the folder the store made allow access only to their
// owner.
TEST_F(StateTest, TokensAreSealedOnDisk) {
  FakeSealer sealer;
  GlobalData::setTokenSealerForTesting(&sealer);
  openStore();
  GlobalData::init();
  auto& d = GlobalData::appDataForTesting();
  d.token = "bearer-ABC123";
  d.userData.token = "bearer-ABC123";
  UserSessionItem other;
  other.token = "session-XYZ789";
  d.userSession.list = {other};
  GlobalData::saveAppData(true);

  const QByteArray onDisk = readAll(prefsFile());
  EXPECT_FALSE(onDisk.contains("ABC123"));
  EXPECT_FALSE(onDisk.contains("XYZ789"));
  EXPECT_TRUE(onDisk.contains("sealed:v1:"));
#ifndef _WIN32
  const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                      QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
  EXPECT_EQ(QFile::permissions(prefsFile()) & others, 0) << "the file is readable by its owner only";
  EXPECT_TRUE(QFile::permissions(prefsFile()) & QFileDevice::ReadOwner);
  EXPECT_EQ(QFile::permissions(prefsDir()) & others, 0) << "the folder this store made is owner-only";
#endif

  GlobalData::resetForTesting();
  openStore();
  GlobalData::init();
  EXPECT_EQ(GlobalData::appData().token, "bearer-ABC123");
  EXPECT_EQ(GlobalData::appData().userData.token, "bearer-ABC123");
  ASSERT_EQ(GlobalData::appData().userSession.list.size(), 1u);
  EXPECT_EQ(GlobalData::appData().userSession.list[0].token, "session-XYZ789");

  // A seal this user cannot open (another machine) signs out instead of failing start-up.
  QByteArray text = readAll(prefsFile());
  // Inserting AAAA puts text before the "fake:" tag, so FakeSealer::open returns nullopt. init
  // then drops the token and signs out instead of setting the file aside.
  text.replace("sealed:v1:", "sealed:v1:AAAA");
  storeText(text);
  GlobalData::resetForTesting();
  openStore();
  GlobalData::init();
  EXPECT_FALSE(GlobalData::appData().token.has_value());
  EXPECT_FALSE(GlobalData::appData().isSignedIn());
  EXPECT_TRUE(asideFiles().isEmpty());
  EXPECT_TRUE(logText().contains("could not be opened"));
  // The sealer is a local, so GlobalData must stop pointing at it before the test returns.
  GlobalData::setTokenSealerForTesting(nullptr);
}

// No sealer is installed here, so the token is written as plain text and read back unchanged.
TEST_F(StateTest, WithoutSealingTheTokenStaysReadable) {
  // Where the system has no per-user sealing the token is kept as it is, in the owner-only file.
  openStore();
  GlobalData::init();
  GlobalData::appDataForTesting().token = "plain-token";
  GlobalData::saveAppData(true);
  GlobalData::resetForTesting();
  openStore();
  GlobalData::init();
  EXPECT_EQ(GlobalData::appData().token, "plain-token");
}

// VELTRA_PREFS_DIR, when set, is the folder itself; otherwise it is XDG_CONFIG_HOME joined with
// Veltra. The previous override is put back only when it had a value.
TEST(PreferenceLocation, OverrideAndDefault) {
  const QByteArray saved = qgetenv("VELTRA_PREFS_DIR");
  qputenv("VELTRA_PREFS_DIR", "/tmp/veltra-prefs-test");
  EXPECT_EQ(PreferenceStore::defaultDirectory(), "/tmp/veltra-prefs-test");
  qunsetenv("VELTRA_PREFS_DIR");
  const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/home/u/.cfg");
  EXPECT_EQ(PreferenceStore::defaultDirectory(), "/home/u/.cfg/Veltra");
  qputenv("XDG_CONFIG_HOME", xdg);
  if (!saved.isEmpty()) {
    qputenv("VELTRA_PREFS_DIR", saved);
  }
}

// fire only queues: no listener runs before fire returns. Each listener of the event's type gets
// it later, and listeners of other types do not. Firing from another thread is delivered too, and
// cancel stops only that listener.
TEST(EventBusTest, DeliveryIsLaterAndByType) {
  EventBus bus;
  int menu = 0;
  int user = 0;
  bool firingReturned = false;
  bus.listen<MenuClose>([&](const MenuClose&) {
    EXPECT_TRUE(firingReturned);
    ++menu;
  });
  bus.listen<UserUpdate>([&](const UserUpdate&) { ++user; });
  auto second = bus.listen<MenuClose>([&](const MenuClose&) { ++menu; });
  bus.fire(MenuClose{});
  firingReturned = true;
  EXPECT_EQ(menu, 0);
  ASSERT_TRUE(test::spinUntil([&] { return menu == 2; }, 5s));
  EXPECT_EQ(user, 0);

  second.cancel();
  EXPECT_FALSE(second.isActive());
  bus.fire(MenuClose{});
  std::thread([&] { bus.fire(UserUpdate{}); }).join();
  ASSERT_TRUE(test::spinUntil([&] { return menu == 3 && user == 1; }, 5s));

  // A listener tied to an object ends with it.
  int app = 0;
  // The event is fired and the owner deleted before any delivery can run, so the queued delivery
  // is dropped. spinFor gives it 50 ms to show up if it were not.
  auto* owner = new QObject();
  bus.listen<AppUpdate>([&](const AppUpdate&) { ++app; }, owner);
  bus.fire(AppUpdate{});
  delete owner;
  bus.fire(AppUpdate{});
  test::spinFor(50ms);
  EXPECT_EQ(app, 0) << "the owner was gone before delivery";
}

}  // namespace
}  // namespace veltra
