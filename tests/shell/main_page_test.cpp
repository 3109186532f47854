/*
 * Drives MainPage, the shell's main view, through its side bar, page stack, window buttons and
 * back requests. MainPage reads the fixture's fields (signed-in state, new-message flag, clock)
 * through closures passed in at construction, so a test steers it by changing those fields. The
 * fixture swaps the OS edges for the fakes from shell_fakes.h and checks what reaches them. Each
 * test depends on the fixture resetting process-wide state first: logger, global data,
 * preferences, controller registry and ports. It also depends on a CommonController being
 * registered before MainPage is built, because tests switch pages through that controller.
 */
#include "common/app_logger.h"
#include "common/global_data.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "ui/app_main.h"
#include "ui/pages/main_page.h"
#include "ui/ports/ports.h"
#include "ui/widget/side_bar_animated.h"
#include "ui/widgets/toast_host.h"

#include "shell_fakes.h"
#include "veltra/test/qt_async.h"
#include "veltra/test/ui_test_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

namespace veltra {
namespace {

using namespace std::chrono_literals;

class MainPageTest : public ::testing::Test {
 protected:
  // The resets run before anything is installed, so no logger, controller or port left by an
  // earlier test in the same process leaks in. The fake frame, the fake tray and the common
  // controller are then in place for MainPage to find.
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
    CommonController::Deps deps;
    deps.workingFolder = dir_.path();
    common_ = std::make_shared<CommonController>(deps);
    ControllerRegistry::put(common_);
    test::useLanguage("en");
  }
  // The window, and with it the page, goes first, while the registry and ports it used still
  // exist. The exit dependencies are cleared because a test's lambdas capture its locals by
  // reference, and those locals are gone once the test returns.
  void TearDown() override {
    window_.reset();
    test::useLanguage("en");
    ControllerRegistry::clear();
    Ports::reset();
    setExitAppDepsForTesting(std::nullopt);
    resetExitAppForTesting();
    GlobalData::resetForTesting();
    AppLogger::resetForTesting();
  }

  // With collapsed false the bar is opened and its animation run to the end, so the test starts
  // from a settled, open bar. The closures read the fixture's fields when MainPage calls them, not
  // when the page is built.
  MainPage* show(bool collapsed = true) {
    window_ = std::make_unique<test::UiTestWindow>();
    MainPage::Deps deps;
    deps.isLogin = [this] { return signedIn_; };
    deps.hasNewMsg = [this] { return newMsg_; };
    deps.onStart = [this] { ++starts_; };
    deps.leave = [this] { ++leaves_; };
    // MainPage's only view of time here, so back-request timing depends on how far a test moves
    // now_ and not on the wall clock.
    deps.now = [this] { return now_; };
    auto* page = new MainPage(deps);
    window_->setContent(page);
    if (!collapsed) {
      page->sideBar()->setCollapsed(false);
      page->sideBar()->finishAnimations();
    }
    return page;
  }

  // Searches the whole window by object name and returns null when no child of type T has that
  // name.
  template <typename T = QWidget>
  T* find(const char* name) {
    return window_->findChild<T*>(QString::fromLatin1(name));
  }

  QTemporaryDir dir_;
  std::shared_ptr<test::FakeWindowFrame> frame_ = std::make_shared<test::FakeWindowFrame>();
  std::shared_ptr<test::FakeTray> tray_ = std::make_shared<test::FakeTray>();
  std::shared_ptr<CommonController> common_;
  std::unique_ptr<test::UiTestWindow> window_;
  bool signedIn_ = false;
  bool newMsg_ = false;
  int starts_ = 0;
  int leaves_ = 0;
  // Starts at 100 s on the steady clock; tests only ever move it forward by hand.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(100s);
};

// The bar measures 85 px closed and 260 px open, and fills the page area's height. onStart is
// counted, and the test waits for it because it runs after a delay rather than at once.
TEST_F(MainPageTest, SidebarStartsCollapsedOpensWithTheToggleAndClosesOnAnEmptyTap) {
  MainPage* page = show();
  SideBarAnimated* bar = page->sideBar();
  EXPECT_EQ(bar->width(), 85);
  EXPECT_FALSE(bar->isExpanded());
  EXPECT_EQ(bar->height(), page->pageView()->height());
  ASSERT_TRUE(test::spinUntil([&] { return starts_ == 1; })) << "start step after 10 ms";

  QTest::mouseClick(find<QToolButton>("sideBarToggle"), Qt::LeftButton);
  EXPECT_TRUE(bar->isExpanded());
  // Halfway through the 200 ms linear animation the bar is halfway open.
  bar->widthAnimation().setCurrentTime(100);
  // (85 + 260) / 2 is 172 in integer arithmetic, and halfway along the linear path the width is
  // 172.5, so a tolerance of 2 absorbs the rounding.
  EXPECT_NEAR(bar->width(), (85 + 260) / 2, 2);
  bar->finishAnimations();
  EXPECT_EQ(bar->width(), 260);

  // A tap on an empty spot of the page area fires MenuClose; the bar collapses when it arrives.
  QStackedWidget* view = page->pageView();
  // The click lands 10 px in from the page's bottom-right corner. The collapse only happens once
  // MenuClose arrives, hence the wait that follows.
  QTest::mouseClick(view->currentWidget(), Qt::LeftButton, {},
                    QPoint(view->width() - 10, view->height() - 10));
  ASSERT_TRUE(test::spinUntil([&] { return bar->isCollapsed(); }));
  bar->finishAnimations();
  EXPECT_EQ(bar->width(), 85);
}

TEST_F(MainPageTest, EntryTapsShowTheirPagesAndMoveTheHighlight) {
  MainPage* page = show(false);
  SideBarAnimated* bar = page->sideBar();
  struct Case {
    const char* entry;
    bool signedIn;
    int page;
    double position;
  };
  // Each row gives the entry tapped, the signed-in state at the moment of the tap, the stack index
  // expected and the highlight position. sideBarItem1 leads to index 4 when signed out and to
  // index 2 when signed in, so its target is chosen at tap time.
  const Case cases[] = {
      {"sideBarItem1", false, 4, 1}, {"sideBarItem1", true, 2, 1},  {"sideBarItem2", false, 3, 2},
      {"sideBarItem3", false, 5, 3}, {"sideBarItem4", false, 1, 4}, {"sideBarItem0", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    signedIn_ = c.signedIn;
    // Reopening before every tap gives the collapse check below something to prove.
    bar->setCollapsed(false);
    bar->finishAnimations();
    QTest::mouseClick(find<QAbstractButton>(c.entry), Qt::LeftButton);
    EXPECT_TRUE(bar->isCollapsed()) << "a tap collapses the bar first";
    EXPECT_EQ(page->pageView()->currentIndex(), c.page);
    EXPECT_EQ(common_->itemIndex(), c.position);
    bar->finishAnimations();
    // The highlight moves 56 px per position; for example, sideBarItem3 at position 3 ends at 168.
    EXPECT_DOUBLE_EQ(bar->highlightOffset(), 56 * c.position);
  }
  // Pages are kept: the same widget every time.
  QWidget* login = page->page("login");
  // Leaving the page and coming back must show the very widget that page("login") returned.
  common_->toPage("home");
  common_->toPage("login");
  EXPECT_EQ(page->pageView()->currentWidget(), login);
}

TEST_F(MainPageTest, BadgeFollowsNewMessagesWithoutAPageChange) {
  MainPage* page = show();
  // items()[3] is the entry whose badge follows deps.hasNewMsg; the flag is read again only when
  // the bar is rebuilt.
  EXPECT_FALSE(page->sideBar()->items()[3].badge);
  const int before = page->pageView()->currentIndex();
  newMsg_ = true;
  page->refreshSideBar();
  EXPECT_TRUE(page->sideBar()->items()[3].badge);
  newMsg_ = false;
  common_->setItemIndex(common_->itemIndex());  // any change of the common controller rebuilds it too
  EXPECT_FALSE(page->sideBar()->items()[3].badge);
  EXPECT_EQ(page->pageView()->currentIndex(), before);
}

// With the default tray, minimize and close reach the frame as minimize and hide, and nothing else
// is recorded.
TEST_F(MainPageTest, WindowButtonsMinimiseAndHideOrQuitWithoutATray) {
  show();
  QTest::mouseClick(find<QToolButton>("minimizeButton"), Qt::LeftButton);
  QTest::mouseClick(find<QToolButton>("closeButton"), Qt::LeftButton);
  EXPECT_EQ(frame_->calls, (QStringList{"minimize", "hide"}));

  // No tray host: hiding would strand the user, so close runs the exit.
  tray_->available = false;
  // The exit sequence runs through coroutines, so quit arrives after the click returns and the
  // test waits for it. status reports disconnected, and the stop and restore steps finish at once.
  QStringList exits;
  ExitAppDeps deps;
  deps.status = [] { return ClashCoreStatus::disconnected; };
  deps.stopVpn = []() -> QCoro::Task<> { co_return; };
  deps.restoreProxy = []() -> QCoro::Task<> { co_return; };
  deps.flushState = [] {};
  deps.hideWindow = [&] { exits << "hide"; };
  deps.quit = [&](int code) { exits << QStringLiteral("quit %1").arg(code); };
  setExitAppDepsForTesting(deps);
  QTest::mouseClick(find<QToolButton>("closeButton"), Qt::LeftButton);
  ASSERT_TRUE(test::spinUntil([&] { return exits.contains("quit 0"); }));
}

// A press on the title bar starts a frame drag, and a double click toggles maximise; the fake
// frame records both.
TEST_F(MainPageTest, TitleBarDragsAndDoubleClickToggles) {
  show();
  QWidget* bar = find("titleBar");
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(20, 10));
  QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(20, 10));
  EXPECT_TRUE(frame_->calls.contains("drag"));
  EXPECT_TRUE(frame_->calls.contains("toggleMaximize"));
}

TEST_F(MainPageTest, TwoBackRequestsWithinTwoSecondsLeave) {
  MainPage* page = show();
  page->handleBackRequest();
  EXPECT_EQ(leaves_, 0);
  EXPECT_TRUE(window_->toasts().visibleTexts().contains("Press again to exit"));
  now_ += 2000ms;  // exactly 2 s: still within
  page->handleBackRequest();
  EXPECT_EQ(leaves_, 1);
  for (int i = 0; i < 3; ++i) {
    now_ += 2500ms;
    page->handleBackRequest();
  }
  EXPECT_EQ(leaves_, 1) << "2.5 s apart only shows the toast";
  // Esc at the root is the back request.
  now_ += 500ms;
  QTest::keyClick(page, Qt::Key_Escape);
  EXPECT_EQ(leaves_, 2);
}

// The leave that two back requests ask for is the window's: Esc must never end the process (and
// with it the VPN), whether or not a tray can bring the window back.
TEST_F(MainPageTest, TwoEscPressesNeverEndTheApplication) {
  // Unlike show(), no leave and no clock are passed in, so what reaches the frame is the page's
  // own handling of a second back request.
  struct Case {
    bool trayAvailable;
    const char* expected;
  };
  for (const Case& c : {Case{true, "hide"}, Case{false, "minimize"}}) {
    SCOPED_TRACE(c.expected);
    tray_->available = c.trayAvailable;
    frame_->calls.clear();
    // A new window each round destroys the previous round's page.
    window_ = std::make_unique<test::UiTestWindow>();
    MainPage::Deps deps;
    deps.isLogin = [] { return false; };
    deps.onStart = [] {};
    auto* page = new MainPage(deps);
    window_->setContent(page);
    QTest::keyClick(page, Qt::Key_Escape);
    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_TRUE(frame_->calls.contains(QString::fromLatin1(c.expected)))
        << frame_->calls.join(", ").toStdString();
    EXPECT_FALSE(frame_->calls.contains("close")) << frame_->calls.join(", ").toStdString();
    // Checks that the two presses started no exit sequence at all.
    EXPECT_FALSE(exitAppRunning());
  }
}

TEST_F(MainPageTest, PagesAreBuiltWhenFirstShownAndThenKept) {
  window_ = std::make_unique<test::UiTestWindow>();
  QStringList built;
  MainPage::Deps deps;
  deps.isLogin = [] { return false; };
  deps.hasNewMsg = [] { return false; };
  deps.onStart = [] {};
  // The widget is parented to what MainPage passes, and its "Built" name suffix tells the test
  // that the hook made it.
  deps.createPage = [&built](const QString& key, QWidget* parent) {
    built << key;
    auto* page = new QWidget(parent);
    page->setObjectName(key + QStringLiteral("Built"));
    return page;
  };
  auto* page = new MainPage(deps);
  window_->setContent(page);
  EXPECT_EQ(built, QStringList{"home"}) << "start-up builds only the shown page";

  common_->toPage("setting");
  ASSERT_EQ(built, (QStringList{"home", "setting"}));
  QWidget* setting = page->pageView()->currentWidget();
  EXPECT_EQ(setting->objectName(), "settingBuilt");
  EXPECT_TRUE(setting->isVisible());
  common_->toPage("home");
  common_->toPage("setting");
  EXPECT_EQ(page->pageView()->currentWidget(), setting) << "a shown page is kept";
  EXPECT_EQ(page->pageView()->currentIndex(), 1);
  // Asking for a page builds it in its place without showing it.
  QWidget* msg = page->page("msg");
  EXPECT_EQ(built.last(), "msg");
  EXPECT_EQ(page->pageView()->indexOf(msg), 5);
  EXPECT_EQ(page->pageView()->currentWidget(), setting);
  EXPECT_EQ(page->pageView()->count(), 6);
  EXPECT_EQ(page->page("unknown"), nullptr);
  EXPECT_EQ(built.size(), 3);
}

TEST_F(MainPageTest, EmptySidebarIsRefused) {
  try {
    // An empty entry list makes the constructor throw std::invalid_argument with the message
    // checked below.
    SideBarAnimated bar({}, {}, 0);
    FAIL() << "built without entries";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Side bar Items Can't be empty");
  }
}

TEST_F(MainPageTest, Screenshots) {
  struct Shot {
    const char* language;
    bool open;
    const char* name;
  };
  const Shot shots[] = {
      {"en", false, "main_page_en_closed"}, {"en", true, "main_page_en_open"},
      {"de", true, "main_page_de_open"},    {"ar", true, "main_page_ar_open"},
      {"ar", false, "main_page_ar_closed"},
  };
  for (const Shot& s : shots) {
    test::useLanguage(s.language);
    newMsg_ = true;
    // show() replaces the window each round, and newMsg_ set to true keeps the badge in every
    // shot.
    MainPage* page = show(!s.open);
    common_->toPage(s.open ? "setting" : "home");
    page->sideBar()->finishAnimations();
    if (QString(s.language) == "ar") {
      // Mirrored: the bar lies on the right edge.
      EXPECT_EQ(page->sideBar()->geometry().right(), page->pageView()->parentWidget()->width() - 1);
    }
    // Under QT_SCALE_FACTOR=2 the same shots are taken at twice the pixels.
    const QString suffix = qApp->devicePixelRatio() >= 2 ? QStringLiteral("_x2") : QString();
    EXPECT_FALSE(test::saveScreenshot(window_.get(), QString::fromLatin1(s.name) + suffix).isEmpty());
  }
}

}  // namespace
}  // namespace veltra
