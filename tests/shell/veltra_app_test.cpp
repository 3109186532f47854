/*
 * Tests VeltraApp's start-up: which language a first start stores, what the first frame shows
 * before services start, the tray waiting for the start-up gate, tray events, failure paths,
 * lifecycle logging, design scale and rebuilding the main page. The fixture resets process-wide
 * state, installs the fake frame and tray, and builds VeltraApp from injected steps. deps() builds
 * those steps and start() runs them, waiting until the app reports ready with a reachable tray.
 * Tests change single steps or global flags to reach one path.
 */
#include "bean/events.h"
#include "common/app_logger.h"
#include "common/global_data.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "generated/l10n.h"
#include "http/network_start_gate.h"
#include "ui/pages/main_page.h"
#include "ui/ports/ports.h"
#include "ui/style/design_scale.h"
#include "ui/veltra_app.h"
#include "ui/widgets/navigator.h"

#include "shell_fakes.h"
#include "veltra/test/qt_async.h"
#include "veltra/test/ui_test_window.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantAnimation>

namespace veltra {
namespace {

// Returns an empty string when the file cannot be opened, so log checks fail their expectations
// instead of throwing.
QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class VeltraAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::initAt(dir_.filePath("log"));
    GlobalData::resetForTesting();
    PreferenceStore::setSharedDirectory(dir_.filePath("prefs"));
    ControllerRegistry::clear();
    Ports::reset();
    Ports::set<WindowFrame>(frame_);
    Ports::set<TrayPort>(tray_);
    test::useLanguage("en");
  }
  // The app is destroyed first, while the registry and ports it used still exist.
  void TearDown() override {
    app_.reset();
    test::useLanguage("en");
    ControllerRegistry::clear();
    Ports::reset();
    GlobalData::resetForTesting();
    AppLogger::resetForTesting();
  }

  // A system value of nullopt means no system language is offered. servicesFail makes initServices
  // throw, to reach the failure path. The tray icon path lies inside the temporary folder; the
  // fake tray only records it and never opens it.
  VeltraApp::Deps deps(std::optional<QString> system = QStringLiteral("en"), bool servicesFail = false) {
    VeltraApp::Deps deps;
    deps.initServices = [servicesFail]() -> QCoro::Task<> {
      if (servicesFail) throw std::runtime_error("no transformer");
      co_return;
    };
    deps.createControllers = [this] {
      CommonController::Deps c;
      c.workingFolder = dir_.path();
      ControllerRegistry::put(std::make_shared<CommonController>(c));
    };
    deps.systemLanguage = [system] { return system; };
    deps.exitApp = [this] { ++exits_; };
    deps.trayIconPath = dir_.filePath("data/engine_assets/assets/images/app_icon.ico");
    return deps;
  }
  VeltraApp& start(std::optional<QString> system = QStringLiteral("en"), bool servicesFail = false) {
    app_ = std::make_unique<VeltraApp>(deps(system, servicesFail));
    app_->start();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(test::spinUntil([&] { return app_->isReady() && app_->hasReachableTray(); }));
    return *app_;
  }
  QString logText() const { return readAll(AppLogger::currentFilePath()); }

  QTemporaryDir dir_;
  std::shared_ptr<test::FakeWindowFrame> frame_ = std::make_shared<test::FakeWindowFrame>();
  std::shared_ptr<test::FakeTray> tray_ = std::make_shared<test::FakeTray>();
  std::unique_ptr<VeltraApp> app_;
  int exits_ = 0;
};

TEST(FirstStartLanguage, StoredCodeWinsAndOfferedCodesTakeTheirCurrentForm) {
  struct Case {
    std::string stored;
    std::optional<QString> offered;
    std::optional<QString> stores;
  };
  // An empty stored code takes the offered one; in becomes id and iw becomes he; no offer falls
  // back to en. Any stored code yields nullopt, meaning there is nothing to store.
  const Case cases[] = {
      {"", QStringLiteral("en"), QStringLiteral("en")}, {"", QStringLiteral("de"), QStringLiteral("de")},
      {"", QStringLiteral("ar"), QStringLiteral("ar")}, {"", QStringLiteral("zh"), QStringLiteral("zh")},
      {"", QStringLiteral("in"), QStringLiteral("id")}, {"", QStringLiteral("iw"), QStringLiteral("he")},
      {"", std::nullopt, QStringLiteral("en")},         {"fr", QStringLiteral("de"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VeltraApp::firstStartLanguage(c.stored, c.offered), c.stores)
        << c.stored << " / " << c.offered.value_or("none").toStdString();
  }
}

TEST_F(VeltraAppTest, FirstStartStoresTheSystemLanguageAndShowsIt) {
  struct Case {
    std::string stored;
    QString system;
    std::string after;
    QString settingsText;
    Qt::LayoutDirection direction;
  };
  // zh is stored as offered, but its texts come out in English. The ar row has no expected text,
  // so for that row only the layout direction is checked.
  const Case cases[] = {
      {"", "de", "de", "Einstellungen", Qt::LeftToRight},
      {"", "zh", "zh", "Settings", Qt::LeftToRight},  // stored as offered, texts English
      {"", "in", "id", "Pengaturan", Qt::LeftToRight},
      {"", "ar", "ar", "", Qt::RightToLeft},
      {"fr", "de", "fr", "Paramètres", Qt::LeftToRight},  // a stored language is never replaced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system.toStdString());
    app_.reset();
    ControllerRegistry::clear();
    GlobalData::resetForTesting();
    // Each case seeds the stored locale on freshly reset global data before the app starts.
    GlobalData::appDataForTesting().currentLocale = c.stored;
    start(c.system);
    EXPECT_EQ(GlobalData::appData().currentLocale, c.after);
    if (!c.settingsText.isEmpty()) {
      EXPECT_EQ(S::of().settings(), c.settingsText);
    }
    EXPECT_EQ(QGuiApplication::layoutDirection(), c.direction);
    // Switching back to English keeps the next case, and the teardown, free of this case's
    // language.
    test::useLanguage("en");
  }
}

// The start-up ring turns only while it is shown: once the main page is up it wakes nobody (it
// stays in the window's stack).
TEST_F(VeltraAppTest, TheStartupRingStopsOnceTheMainPageShows) {
  VeltraApp& app = start();
  app.show();
  ASSERT_TRUE(test::spinUntil([&] { return app.mainPage() != nullptr && app.mainPage()->isVisible(); }));
  // The ring stays a child of the app once the main page shows, so the checks are that it is
  // hidden and its animation stopped.
  auto* ring = app.findChild<QWidget*>("startupProgress");
  ASSERT_NE(ring, nullptr);
  EXPECT_FALSE(ring->isVisible());
  auto* turning = ring->findChild<QVariantAnimation*>();
  ASSERT_NE(turning, nullptr);
  EXPECT_EQ(turning->state(), QAbstractAnimation::Stopped);
}

// The frame kit draws the window's first frame at the turn of the loop after the window is
// attached, which comes before start(): the services and the main page are built after that frame.
TEST_F(VeltraAppTest, TheFirstFrameShowsThePlaceholderAndTheServicesStartAfterIt) {
  int servicesStarted = 0;
  VeltraApp::Deps d = deps();
  d.initServices = [&servicesStarted]() -> QCoro::Task<> {
    ++servicesStarted;
    co_return;
  };
  app_ = std::make_unique<VeltraApp>(d);
  std::optional<int> startedAtFirstFrame;
  bool mainPageAtFirstFrame = true;
  // A zero-time single shot queued before start() runs on the loop's next turn, the turn the first
  // frame is drawn on, and records the state at that moment.
  QTimer::singleShot(0, app_.get(), [&] {
    startedAtFirstFrame = servicesStarted;
    mainPageAtFirstFrame = app_->mainPage() != nullptr;
  });
  app_->start();
  ASSERT_TRUE(test::spinUntil(
      [&] { return startedAtFirstFrame.has_value() && app_->isReady() && app_->mainPage() != nullptr; }));
  EXPECT_EQ(startedAtFirstFrame, std::optional<int>(0));
  EXPECT_FALSE(mainPageAtFirstFrame);
  EXPECT_EQ(servicesStarted, 1);
}

// The tray icon's decode is work the first frame does not need: it waits for the start-up gate,
// which opens once the main page is on screen.
TEST_F(VeltraAppTest, TheTrayIsSetUpOnlyOnceTheStartUpGateOpens) {
  // The gate is held before the app exists, and Opener reopens it when the test's scope ends, even
  // when an ASSERT returns early, so later tests never find it shut.
  NetworkStartGate::hold();
  struct Opener {
    ~Opener() { NetworkStartGate::open(); }
  } opener;
  app_ = std::make_unique<VeltraApp>(deps());
  app_->start();
  ASSERT_TRUE(test::spinUntil([&] { return app_->isReady() && app_->mainPage() != nullptr; }));
  // 50 ms would be enough for the tray setup to run if it were not waiting. Setup has begun, but
  // no icon or menu has reached the tray yet.
  test::spinFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(app_->isTraySetUp()) << "started at the first build";
  EXPECT_TRUE(tray_->iconPath.isEmpty()) << tray_->iconPath.toStdString();
  EXPECT_TRUE(tray_->menus.empty());
  EXPECT_FALSE(app_->hasReachableTray());

  NetworkStartGate::open();
  ASSERT_TRUE(test::spinUntil([&] { return app_->hasReachableTray(); }));
  EXPECT_TRUE(tray_->iconPath.endsWith("data/engine_assets/assets/images/app_icon.ico"));
  EXPECT_EQ(tray_->menus.size(), 1u);
}

TEST_F(VeltraAppTest, TrayEventsTable) {
  VeltraApp& app = start();
  ASSERT_EQ(tray_->menus.size(), 1u);
  const auto& menu = tray_->menus[0];
  // The menu is Show, a separator, then Exit, in that order.
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].key, "show");
  EXPECT_EQ(menu[0].text, "Show");
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[2].key, "exit");
  EXPECT_EQ(menu[2].text, "Exit");
  EXPECT_TRUE(tray_->iconPath.endsWith("data/engine_assets/assets/images/app_icon.ico"));

  struct Case {
    const char* event;
    QStringList frameCalls;
    int popUps;
    int exits;
  };
  // Left press shows the window; right press pops the menu; the show item shows the window; an
  // unknown key does nothing; exit closes the frame and calls exitApp once.
  const Case cases[] = {
      {"left", {"show"}, 0, 0}, {"right", {}, 1, 0},       {"show", {"show"}, 0, 0},
      {"unknown", {}, 0, 0},    {"exit", {"close"}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    frame_->calls.clear();
    tray_->popUps = 0;
    exits_ = 0;
    const QString e = QString::fromLatin1(c.event);
    if (e == "left")
      tray_->pressLeft();
    else if (e == "right")
      tray_->pressRight();
    else
      tray_->click(e);
    EXPECT_EQ(frame_->calls, c.frameCalls);
    EXPECT_EQ(tray_->popUps, c.popUps);
    EXPECT_EQ(exits_, c.exits);
  }

  // A language change later leaves the tray's texts as they were at start-up.
  ControllerRegistry::find<CommonController>().setLocale("de");
  EXPECT_EQ(tray_->menus.size(), 1u);
  EXPECT_EQ(app.mainPage()->sideBar()->items()[4].label, "Einstellungen") << "the views do follow";
}

TEST_F(VeltraAppTest, MissingTrayIconFileAndMissingTrayHostAreLogged) {
  // Both failures at once: no host and an icon that does not load. The wait on menus proves setup
  // still ran to its end.
  tray_->iconOk = false;
  tray_->available = false;
  VeltraApp::Deps deps;
  deps.initServices = []() -> QCoro::Task<> { co_return; };
  deps.createControllers = [this] {
    CommonController::Deps c;
    c.workingFolder = dir_.path();
    ControllerRegistry::put(std::make_shared<CommonController>(c));
  };
  deps.systemLanguage = [] { return std::optional<QString>("en"); };
  app_ = std::make_unique<VeltraApp>(deps);
  app_->start();
  ASSERT_TRUE(test::spinUntil([&] { return app_->isReady() && !tray_->menus.empty(); }));
  EXPECT_FALSE(app_->hasReachableTray());
  EXPECT_TRUE(logText().contains("no system tray on this desktop")) << logText().toStdString();
  EXPECT_TRUE(logText().contains("tray icon missing at")) << logText().toStdString();
}

TEST_F(VeltraAppTest, FailedServicesStillBringUpTheInterface) {
  VeltraApp& app = start(QStringLiteral("en"), true);
  EXPECT_TRUE(app.isReady());
  EXPECT_NE(app.mainPage(), nullptr);
  EXPECT_TRUE(logText().contains("initServices failed; bringing up UI anyway: no transformer"))
      << logText().toStdString();
}

// To start in the background, the window waits for a tray; a start-up that never gets that far
// must not leave an invisible process behind.
TEST_F(VeltraAppTest, ControllersThatCannotBeBuiltShowTheWindowWithTheReasonEvenInTheBackground) {
  // Background start is switched on, and controller building throws. The window must still be
  // shown with the failure view, and the app never reports ready.
  GlobalData::appDataForTesting().background = true;
  VeltraApp::Deps deps;
  deps.initServices = []() -> QCoro::Task<> { co_return; };
  deps.createControllers = [] { throw std::runtime_error("no node list model"); };
  deps.systemLanguage = [] { return std::optional<QString>("en"); };
  app_ = std::make_unique<VeltraApp>(deps);
  app_->start();
  ASSERT_TRUE(test::spinUntil(
      [&] { return app_->findChild<QWidget*>(QStringLiteral("startupFailure")) != nullptr; }));
  EXPECT_TRUE(frame_->calls.contains("show")) << frame_->calls.join(", ").toStdString();
  EXPECT_FALSE(app_->isReady());
  EXPECT_TRUE(logText().contains("no node list model")) << logText().toStdString();
}

TEST_F(VeltraAppTest, LifecycleLinesAndEveryResumeAsksForAnAccountRefresh) {
  VeltraApp& app = start();
  int updates = 0;
  auto sub = GlobalData::eventBus().listen<UserUpdate>([&](const UserUpdate&) { ++updates; });
  // Five transitions, two of them to Active, so two UserUpdate events are expected; they are
  // waited for because they may arrive later.
  app.onLifecycle(Qt::ApplicationActive);
  app.onLifecycle(Qt::ApplicationInactive);
  app.onLifecycle(Qt::ApplicationHidden);
  app.onLifecycle(Qt::ApplicationSuspended);
  app.onLifecycle(Qt::ApplicationActive);
  ASSERT_TRUE(test::spinUntil([&] { return updates == 2; }));
  // Cancelling ends the subscription, whose listener holds a reference to the local counter.
  sub.cancel();
  const QString log = logText();
  for (const char* line :
       {"[UI] App lifecycle: resumed (foreground)", "[UI] App lifecycle: inactive (may pause)",
        "[UI] App lifecycle: hidden", "[UI] App lifecycle: paused (background)"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

TEST_F(VeltraAppTest, DesignScaleFollowsTheWindow) {
  VeltraApp& app = start();
  app.show();
  app.resize(600, 800);
  test::spinFor(std::chrono::milliseconds(20));
  EXPECT_EQ(DesignScale::windowSize(), QSize(600, 800));
  app.resize(500, 700);
  test::spinFor(std::chrono::milliseconds(20));
  // The width factor is the window width over 980, so 500 px gives about 0.51; the 20 ms spin lets
  // the resize events be handled first.
  EXPECT_DOUBLE_EQ(DesignScale::widthFactor(), 500 / 980.0);
}

}  // namespace
}  // namespace veltra

namespace veltra {
namespace {

TEST_F(VeltraAppTest, MainPageRestartReplacesTheNavigationWithAFreshMainPageOnHome) {
  VeltraApp& app = start();
  MainPage* first = app.mainPage();
  ASSERT_NE(first, nullptr);
  CommonController& common = ControllerRegistry::find<CommonController>();
  // The account page plus a pushed route give a navigation two deep that the restart must clear.
  common.toPage(QStringLiteral("account"));
  app.navigator()->push(QStringLiteral("/"));  // something above the root
  ASSERT_EQ(app.navigator()->depth(), 2);
  QPointer<MainPage> old(first);
  GlobalData::eventBus().fire(MainPageRestart{});
  ASSERT_TRUE(test::spinUntil([&] { return app.navigator()->depth() == 1 && app.mainPage() != first; }));
  // The old page is removed by deferred delete, so posted deletions are flushed before the guard
  // is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());
  MainPage* fresh = app.mainPage();
  ASSERT_NE(fresh, nullptr);
  // The fresh page starts on home, at index 0, with the bar closed.
  EXPECT_EQ(common.pageIndex(), 0);
  EXPECT_EQ(fresh->pageView()->currentIndex(), 0);
  EXPECT_TRUE(fresh->sideBar()->isCollapsed());
  EXPECT_TRUE(logText().contains("main page rebuilt"));
}

}  // namespace
}  // namespace veltra
