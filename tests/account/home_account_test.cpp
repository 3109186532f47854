// The home screen's account line, renewal and level rules and the main page's sidebar and start
// checks, wired to the account controller, against the local backend.
#include "account_fixture.h"

#include "bean/events.h"
#include "controller/common_controller.h"
#include "controller/node_controller.h"
#include "fake_node_services.h"
#include "generated/l10n.h"
#include "ui/dialog/dialog_host.h"
#include "ui/pages/home/home_page.h"
#include "ui/pages/home/node_list_model.h"
#include "ui/pages/account/account_page.h"
#include "ui/pages/main_page.h"
#include "ui/ports/ports.h"
#include "ui/veltra_app.h"
#include "ui/widgets/navigator.h"
#include "shell_fakes.h"
#include "veltra/test/ui_test_window.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <map>

using namespace veltra;
using namespace veltra::test;

namespace {

// Gives the tests the controller's setter.
class ScreenController : public UserController {
 public:
  using UserController::setUserData;
};

VpnNode node(std::int64_t id, std::string area, std::string name, std::int64_t level) {
  VpnNode n;
  n.id = id;
  n.name = std::move(name);
  n.area = std::move(area);
  n.level = level;
  n.pingValue = 100 + id;
  n.delay = 0;
  return n;
}

class HomeAccountTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    useLanguage(QStringLiteral("en"));
    // One controller with the real screens, except that links, rewards, updates and restarts
    // are recorded.
    screen_ = putScreenController<ScreenController>(
        [this](UserController::UiHooks& hooks) {
          hooks.restartMainPage = [this] { ++ui_.mainPageRestarts; };
        },
        /*realOffers=*/false);
    screen_->setDeviceReaderForTesting([this] { return deviceInfo_; });
    screen_->setPackageReaderForTesting([] { return platform::PackageInfo{"2.5.1+317", "veltra.exe"}; });
    controller_ = screen_;
    window_ = std::make_unique<UiTestWindow>();
  }
  void TearDown() override {
    window_.reset();
    useLanguage(QStringLiteral("en"));
    nodes_ = nullptr;
    screen_.reset();
    if (services_) services_->endAll();
    AccountTest::TearDown();
  }

  // A node controller over a scripted engine whose fetches answer at once.
  void makeNodes() {
    services_ = std::make_shared<FakeNodeServices>();
    VpnNodeList list;
    list.list = std::vector<VpnNode>{node(11, "de", "Frankfurt 01", 0), node(12, "de", "Berlin VIP", 3),
                                     node(21, "us", "New York 01", 2)};
    services_->autoAnswer = list;
    // A locked node goes to the account controller's purchase page, as the application wires it.
    NodeController::UiHooks hooks;
    hooks.toRecharge = [this] { screen_->toRecharge(); };
    auto controller = std::make_shared<NodeController>(services_, hooks);
    nodes_ = controller.get();
    ControllerRegistry::put(controller);
    ASSERT_TRUE(spinUntil([&] { return nodes_->nodeList().size() == 3; }));
  }

  HomePage* showHome() {
    auto* page = new HomePage;
    window_->setContent(page);
    QCoreApplication::processEvents();
    return page;
  }

  void registerEmail(const char* email) {
    ui_ = UiRecord{};
    screen_->loginUsername(QString::fromLatin1(email), "secret12", "secret12", UserController::kModeRegister);
    ASSERT_TRUE(spinUntil([&] { return screen_->userData().email == std::optional<std::string>(email); }));
    settle();
  }

  int rowOf(HomePage* page, const QString& title) const {
    for (int r = 0; r < page->nodeModel()->rowCount(); ++r) {
      if (page->nodeModel()->titleAt(r) == title) return r;
    }
    return -1;
  }
  void clickRow(HomePage* page, int row) {
    QListView* list = page->nodeList();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(page->nodeModel()->index(row)).center());
  }

  std::shared_ptr<ScreenController> screen_;
  std::shared_ptr<FakeNodeServices> services_;
  NodeController* nodes_ = nullptr;
  std::unique_ptr<UiTestWindow> window_;
};

}  // namespace

TEST_F(HomeAccountTest, AccountLineFollowsTheAccountController) {
  auto common = std::make_shared<CommonController>();
  ControllerRegistry::put(common);
  QSignalSpy pages(common.get(), &CommonController::pageRequested);
  HomePage* page = showHome();
  EXPECT_EQ(page->accountLineText(), "Sign In / Sign Up");
  EXPECT_EQ(page->expiryText(), "Expire Time: Expired");

  // A guest holds a token but is no registered account: still the sign-in link.
  signInAsGuest();
  EXPECT_EQ(page->accountLineText(), "Sign In / Sign Up");
  auto* link = page->findChild<QPushButton*>("signInLink");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->isVisible());
  QTest::mouseClick(link, Qt::LeftButton);
  ASSERT_EQ(pages.count(), 1);
  EXPECT_EQ(pages[0][0].toInt(), CommonController::pageKeys().indexOf("login"));

  // A registered e-mail account: the line redraws when the account arrives.
  registerEmail("reader@veltra.test");
  EXPECT_EQ(page->accountLineText(), "Email: reader@veltra.test");
  EXPECT_FALSE(link->isVisible());
  EXPECT_TRUE(page->findChild<QLabel*>("emailLine")->isVisible());
  QCoreApplication::processEvents();
  // A short address fits: shown whole once the line has its width, not cut at a guessed one.
  EXPECT_EQ(page->findChild<QLabel*>("emailLine")->text(), "Email: reader@veltra.test");

  // The expiry line: expired below level 1, the local date and time, or nothing without a time.
  UserData user = screen_->userData();
  struct Case {
    const char* what;
    std::int64_t level;
    std::optional<std::int64_t> expire;
    QString expected;
  };
  UserData dated = user;
  dated.level = 1;
  dated.expireTime = 1786712700000;
  const Case cases[] = {
      {"free", 0, 1786712700000, "Expire Time: Expired"},
      {"premium", 1, 1786712700000, "Expire Time: " + dated.getExpireTime()},
      {"premium without an expiry time", 1, std::nullopt, "Expire Time: "},
      {"premium with expiry 0", 2, 0, "Expire Time: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user.level = c.level;
    user.expireTime = c.expire;
    screen_->setUserData(user);
    EXPECT_EQ(page->expiryText(), c.expected);
    EXPECT_FALSE(page->expiryText().contains("1970"));
  }
  EXPECT_TRUE(dated.getExpireTime().contains("2026"));

  // Signed in meanwhile: the link leads to the account page.
  QMetaObject::invokeMethod(link, "click");
  ASSERT_EQ(pages.count(), 2);
  EXPECT_EQ(pages[1][0].toInt(), CommonController::pageKeys().indexOf("account"));
}

TEST_F(HomeAccountTest, RenewalOpensThePurchasePageInTheCurrentLanguage) {
  signInAsGuest();
  GlobalData::appDataForTesting().currentLocale = "de";
  HomePage* page = showHome();
  ui_ = UiRecord{};
  backend_->clearJournal();
  auto* renewal = page->findChild<QPushButton*>("renewalButton");
  ASSERT_NE(renewal, nullptr);
  EXPECT_EQ(renewal->text(), "Renewal");
  QTest::mouseClick(renewal, Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return !ui_.opened.empty(); }));
  EXPECT_EQ(backend_->count("/web/user/token"), 1);
  ASSERT_EQ(ui_.opened.size(), 1u);
  EXPECT_EQ(ui_.opened[0].host(), "www.veltra.test");
  EXPECT_EQ(ui_.opened[0].path(), "/recharge");
  EXPECT_EQ(QUrlQuery(ui_.opened[0]).queryItemValue("mylang"), "de");
  EXPECT_TRUE(ui_.toasts.empty());
}

TEST_F(HomeAccountTest, LockedNodeAndPremiumUpgradeOpenThePurchasePage) {
  signInAsGuest();
  ASSERT_EQ(GlobalData::appData().userData.level, 0);
  makeNodes();
  HomePage* page = showHome();
  ui_ = UiRecord{};
  backend_->clearJournal();
  const VpnNodePtr before = nodes_->selectNode();

  // A level-3 node for a free account: the purchase page, no selection, no connect.
  nodes_->setSectionExpanded(0, true);
  const int locked = rowOf(page, "Berlin VIP");
  ASSERT_GE(locked, 0);
  clickRow(page, locked);
  ASSERT_TRUE(spinUntil([&] { return ui_.opened.size() == 1; }));
  EXPECT_EQ(ui_.opened[0].path(), "/recharge");
  EXPECT_EQ(nodes_->selectNode(), before);
  EXPECT_TRUE(services_->attempts.empty());
  EXPECT_EQ(window_->dialogs().openCount(), 0);

  // A level-2 node: the premium dialog; its upgrade button opens the purchase page and closes it.
  const int us = rowOf(page, "United States");
  ASSERT_GE(us, 0);
  clickRow(page, us);
  ASSERT_EQ(window_->dialogs().openCount(), 1);
  EXPECT_TRUE(services_->attempts.empty());
  auto* upgrade = window_->dialogs().topRoute()->findChild<QPushButton*>("upgradeButton");
  ASSERT_NE(upgrade, nullptr);
  QTest::mouseClick(upgrade, Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return ui_.opened.size() == 2 && window_->dialogs().openCount() == 0; }));
  EXPECT_EQ(ui_.opened[1].path(), "/recharge");
  EXPECT_EQ(backend_->count("/web/user/token"), 2);
}

TEST_F(HomeAccountTest, MainPageSidebarAndStartChecksFollowTheAccountController) {
  auto common = std::make_shared<CommonController>();
  ControllerRegistry::put(common);
  signInAsGuest();
  ASSERT_TRUE(spinUntil([&] { return screen_->messageList().size() == 3; }));
  ASSERT_TRUE(screen_->hasNewMsg());
  backend_->clearJournal();

  MainPage::Deps deps;  // the account questions and the start checks keep their defaults
  deps.createPage = [](const QString&, QWidget* parent) { return new QWidget(parent); };
  deps.leave = [] {};
  auto* page = new MainPage(deps);
  window_->setContent(page);

  // 10 ms after creation: the quiet update check, then the free-time question.
  ASSERT_TRUE(spinUntil([&] {
    return backend_->count("/v1/app/version") == 1 && backend_->count("/v1/user/get_free_time") == 1;
  }));
  QStringList order;
  for (const auto& r : backend_->journal()) {
    if (r.path == "/v1/app/version" || r.path == "/v1/user/get_free_time") order << r.path;
  }
  EXPECT_EQ(order, (QStringList{"/v1/app/version", "/v1/user/get_free_time"}));
  settle();
  EXPECT_TRUE(ui_.toasts.empty()) << "a current version is confirmed only when the user asked";

  // The unread mark on Message Center, shown and hidden without a page change.
  EXPECT_TRUE(page->sideBar()->items()[3].badge);
  EXPECT_FALSE(page->sideBar()->items()[0].badge);
  const int index = page->pageView()->currentIndex();
  for (const MessageItem& m : std::vector<MessageItem>(screen_->messageList())) screen_->read(*m.id);
  ASSERT_TRUE(spinUntil([&] { return !screen_->hasNewMsg(); }));
  EXPECT_FALSE(page->sideBar()->items()[3].badge);
  EXPECT_EQ(page->pageView()->currentIndex(), index);

  // My Account: the sign-in page for a guest, the account page for a registered account.
  EXPECT_EQ(page->keyForEntry(1), "login");
  registerEmail("member@veltra.test");
  EXPECT_EQ(page->keyForEntry(1), "account");
}

TEST_F(HomeAccountTest, AccountDeletionAsksForAFreshMainPage) {
  signInAsGuest();
  registerEmail("leaving@veltra.test");
  // The default hook: the application root listens for this event.
  UserController::UiHooks hooks = registeredControllerHooks();
  hooks.toPage = [this](const QString& key) { ui_.pages.push_back(key); };
  screen_->setHooksForTesting(hooks);
  int restarts = 0;
  auto sub = GlobalData::eventBus().listen<MainPageRestart>([&](const MainPageRestart&) { ++restarts; });
  ui_ = UiRecord{};
  screen_->loginDelete();
  ASSERT_TRUE(spinUntil([&] { return restarts == 1; }));
  settle();
  sub.cancel();
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(ui_.pages.empty()) << "the fresh main page, not the home tab of the old one";
}

TEST_F(HomeAccountTest, ScreenshotsOfTheAccountLineAndTheUnreadMark) {
  auto common = std::make_shared<CommonController>();
  ControllerRegistry::put(common);
  signInAsGuest();
  registerEmail("anna.reader.walker@veltra.test");
  ASSERT_TRUE(spinUntil([&] { return screen_->hasNewMsg(); }));
  UserData user = screen_->userData();
  user.level = 1;
  user.expireTime = 1786712700000;
  GlobalData::appDataForTesting().userData = user;  // the level rules read the saved account
  screen_->setUserData(user);
  makeNodes();
  for (const char* language : {"en", "de", "ar", "fa"}) {
    SCOPED_TRACE(language);
    useLanguage(QString::fromLatin1(language));
    nodes_->initSection();
    HomePage* page = showHome();
    const bool rtl = std::string(language) == "ar" || std::string(language) == "fa";
    EXPECT_EQ(page->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
    EXPECT_TRUE(page->accountLineText().endsWith("anna.reader.walker@veltra.test"));
    EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("home_account_") + language).isEmpty());

    MainPage::Deps deps;
    deps.leave = [] {};
    auto* main = new MainPage(deps);
    window_->setContent(main);
    QCoreApplication::processEvents();
    EXPECT_TRUE(main->sideBar()->items()[3].badge);
    // Too long for the narrower page: the address loses its middle, its label and domain stay.
    const QString line = main->findChild<QLabel*>("emailLine")->text();
    EXPECT_TRUE(line.startsWith(S::of().email() + ": ")) << line.toStdString();
    EXPECT_TRUE(line.endsWith(".test")) << line.toStdString();
    EXPECT_TRUE(line.contains(QChar(0x2026))) << line.toStdString();
    EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("main_unread_") + language).isEmpty());
    main->sideBar()->setCollapsed(false);
    main->sideBar()->finishAnimations();
    EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("main_unread_open_") + language).isEmpty());
  }
}

TEST_F(HomeAccountTest, DeletingTheAccountFromItsTabShowsAFreshMainPageOnHome) {
  window_.reset();  // the application root brings its own toast and dialog layers
  Ports::reset();
  Ports::set<WindowFrame>(std::make_shared<FakeWindowFrame>());
  Ports::set<TrayPort>(std::make_shared<FakeTray>());
  auto common = std::make_shared<CommonController>();
  signInAsGuest();
  registerEmail("gone@veltra.test");
  // The real hooks: the common controller's pages and the application root's restart.
  screen_->setHooksForTesting(registeredControllerHooks());

  VeltraApp::Deps deps;
  deps.initServices = []() -> QCoro::Task<> { co_return; };
  deps.createControllers = [common] { ControllerRegistry::put(common); };
  deps.systemLanguage = [] { return std::optional<QString>(QStringLiteral("en")); };
  deps.exitApp = [] {};
  auto app = std::make_unique<VeltraApp>(deps);
  app->show();
  app->start();
  ASSERT_TRUE(spinUntil([&] { return app->isReady() && app->mainPage() != nullptr; }));
  MainPage* first = app->mainPage();
  common->toPage(QStringLiteral("account"));
  ASSERT_EQ(first->pageView()->currentWidget(), first->page(QStringLiteral("account")));
  auto* account = first->page(QStringLiteral("account"))->findChild<AccountPage*>();
  ASSERT_NE(account, nullptr);
  // The tab keeps its stack: the device page opened before a trip to home is there on return.
  auto* tab = qobject_cast<Navigator*>(first->page(QStringLiteral("account")));
  ASSERT_NE(tab, nullptr);
  QTest::mouseClick(account->findChild<QPushButton*>("accountDeviceManage"), Qt::LeftButton);
  ASSERT_EQ(tab->currentRoute(), QStringLiteral("/deviceManage"));
  common->toPage(QStringLiteral("home"));
  ASSERT_EQ(first->pageView()->currentWidget(), first->page(QStringLiteral("home")));
  common->toPage(QStringLiteral("account"));
  EXPECT_EQ(first->pageView()->currentWidget(), tab);
  EXPECT_EQ(tab->currentRoute(), QStringLiteral("/deviceManage"));
  tab->pop();
  backend_->clearJournal();

  QTest::mouseClick(account->findChild<QPushButton*>("accountDelete"), Qt::LeftButton);
  DialogRoute* alert = DialogHost::instance()->topRoute();
  ASSERT_NE(alert, nullptr);
  QTest::mouseClick(alert->findChild<QPushButton*>("alertOk"), Qt::LeftButton);
  ASSERT_TRUE(spinUntil([&] { return app->mainPage() != first; }));
  EXPECT_EQ(backend_->requests("/v1/user/login").at(0).json()["loginType"], "delete");
  MainPage* fresh = app->mainPage();
  EXPECT_EQ(app->navigator()->depth(), 1);
  EXPECT_EQ(common->pageIndex(), 0);
  EXPECT_EQ(fresh->pageView()->currentWidget(), fresh->page(QStringLiteral("home")));
  EXPECT_DOUBLE_EQ(fresh->sideBar()->selectedPosition(), 0.0);
  // The fresh page runs its start checks again; the account tab starts over at its first page.
  ASSERT_TRUE(spinUntil([&] { return backend_->count("/v1/app/version") == 1; }));
  auto* accountNav = qobject_cast<Navigator*>(fresh->page(QStringLiteral("account")));
  ASSERT_NE(accountNav, nullptr);
  EXPECT_EQ(accountNav->depth(), 1);
  ASSERT_TRUE(spinUntil([&] { return !screen_->isLogin(); })) << "the backend continues with a guest";
  app.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  Ports::reset();
}

namespace {

// The visible widgets of `page` that reach past its sides: a widget inside a scroll area is
// judged against the area's viewport, so content that would need a horizontal scroll bar counts.
QStringList widgetsWiderThanTheirPage(QWidget* page) {
  QStringList found;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (w->isWindow() || !w->isVisibleTo(page) || w->width() <= 0) continue;
    QWidget* frame = page;
    for (QWidget* p = w->parentWidget(); p != nullptr && p != page; p = p->parentWidget()) {
      auto* area = qobject_cast<QAbstractScrollArea*>(p->parentWidget());
      if (area != nullptr && area->viewport() == p) {
        frame = p;
        break;
      }
    }
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w);
        area != nullptr && area->horizontalScrollBar()->maximum() > 0) {
      found << QStringLiteral("%1 %2 scrolls sideways by %3")
                   .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
                   .arg(area->horizontalScrollBar()->maximum());
    }
    // A one-line label whose text is wider than the label is cut off.
    if (auto* label = qobject_cast<QLabel*>(w);
        label != nullptr && !label->wordWrap() && !label->text().isEmpty() &&
        !Qt::mightBeRichText(label->text()) &&
        label->fontMetrics().horizontalAdvance(label->text()) > label->contentsRect().width() + 1) {
      found << QStringLiteral("QLabel %1 \"%2\" cut: %3 wide in %4")
                   .arg(label->objectName(), label->text())
                   .arg(label->fontMetrics().horizontalAdvance(label->text()))
                   .arg(label->contentsRect().width());
    }
    const QRect box(w->mapTo(frame, QPoint(0, 0)), w->size());
    if (box.left() < 0 || box.right() >= frame->width()) {
      QString text;
      if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
      found << QStringLiteral("%1 %2 \"%3\" at %4..%5 of %6")
                   .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text)
                   .arg(box.left())
                   .arg(box.right())
                   .arg(frame->width());
    }
  }
  return found;
}

}  // namespace

// A 56-character e-mail and a long node name, in a left-to-right and a right-to-left language:
// on every page and sub-page of the 500x700 window nothing reaches past the page's sides.
TEST_F(HomeAccountTest, EveryPageFitsTheWindowWithALongEmailAndALongNodeName) {
  window_.reset();
  Ports::reset();
  Ports::set<WindowFrame>(std::make_shared<FakeWindowFrame>());
  Ports::set<TrayPort>(std::make_shared<FakeTray>());
  auto common = std::make_shared<CommonController>();
  signInAsGuest();
  const char* email = "alexandra.montgomery-whitfield.reader@longer.veltra.test";
  registerEmail(email);
  screen_->setHooksForTesting(registeredControllerHooks());
  services_ = std::make_shared<FakeNodeServices>();
  VpnNodeList list;
  list.list = std::vector<VpnNode>{node(11, "de", "Frankfurt am Main Premium Backbone Exchange Server 01", 0),
                                   node(12, "de", "Berlin 02", 3), node(21, "us", "New York 01", 2)};
  services_->autoAnswer = list;
  auto nodes = std::make_shared<NodeController>(services_);
  nodes_ = nodes.get();

  VeltraApp::Deps deps;
  deps.initServices = []() -> QCoro::Task<> { co_return; };
  deps.createControllers = [common, nodes] {
    ControllerRegistry::put(nodes);
    ControllerRegistry::put(common);
  };
  deps.systemLanguage = [] { return std::optional<QString>(QStringLiteral("en")); };
  deps.exitApp = [] {};
  auto app = std::make_unique<VeltraApp>(deps);
  app->setFixedSize(500, 700);
  app->show();
  app->start();
  ASSERT_TRUE(spinUntil(
      [&] { return app->isReady() && app->mainPage() != nullptr && nodes_->nodeList().size() == 3; }));
  ASSERT_EQ(screen_->userData().email, std::optional<std::string>(email));

  struct Walk {
    const char* page;
    const char* route;  // a sub-page pushed on the tab's navigator, or nullptr
    QVariantMap args;
  };
  const Walk walks[] = {
      {"home", nullptr, {}},
      {"account", nullptr, {}},
      {"account", "/deviceManage", {}},
      {"account", "/changePwd", {}},
      {"setting", nullptr, {}},
      {"setting", "/language", {}},
      {"setting", "/protocol", {}},
      {"setting", "/bypasser", {}},
      {"setting", "/addRule", {{"type", 1}}},
      {"setting", "/addWebsite", {{"type", 1}}},
      {"share", nullptr, {}},
      {"msg", nullptr, {}},
      {"login", nullptr, {}},
      {"login", "/login/sign", {{"type", "login"}}},
      {"login", "/forgot", {}},
      {"login", "/login/qrcode", {}},
  };
  for (const char* language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    useLanguage(QString::fromLatin1(language));
    nodes_->initSection();
    MainPage* main = app->mainPage();
    std::map<QString, QStringList> backControls;  // the back control's look, by sub-page
    for (const Walk& walk : walks) {
      const QString name =
          QString::fromLatin1(walk.page) + (walk.route ? QString::fromLatin1(walk.route) : QString());
      SCOPED_TRACE(name.toStdString());
      common->toPage(QString::fromLatin1(walk.page));
      QWidget* page = main->page(QString::fromLatin1(walk.page));
      ASSERT_NE(page, nullptr);
      auto* tab = qobject_cast<Navigator*>(page);
      if (tab != nullptr) tab->popToRoot();
      if (walk.route != nullptr) {
        ASSERT_NE(tab, nullptr);
        tab->push(QString::fromLatin1(walk.route), walk.args);
      }
      if (std::string(walk.page) == "home") {
        for (int i = 0; i < static_cast<int>(nodes_->sectionList().size()); ++i)
          nodes_->setSectionExpanded(i, true);
      }
      settle();
      QCoreApplication::processEvents();
      ASSERT_EQ(main->pageView()->currentWidget(), page);
      EXPECT_LE(page->width(), 500);
      if (std::string(walk.page) == "home") {
        // The address keeps clear of the Renewal pill beside it, on either side.
        auto* line = page->findChild<QLabel*>("emailLine");
        auto* renewal = page->findChild<QPushButton*>("renewalButton");
        ASSERT_TRUE(line != nullptr && renewal != nullptr && line->isVisibleTo(page));
        const QRect a(line->mapTo(page, QPoint(0, 0)), line->size());
        const QRect b(renewal->mapTo(page, QPoint(0, 0)), renewal->size());
        const int gap = a.left() > b.left() ? a.left() - b.right() - 1 : b.left() - a.right() - 1;
        EXPECT_GE(gap, 8) << line->text().toStdString();
      }
      if (walk.route != nullptr) {
        // Every sub-page goes back with the same control.
        for (auto* b : tab->currentPage()->findChildren<QAbstractButton*>()) {
          if ((b->objectName() == "backButton" || b->objectName() == "appBarBack") && b->isVisibleTo(page)) {
            backControls[QStringLiteral("%1 %2x%3").arg(b->text()).arg(b->width()).arg(b->height())] << name;
          }
        }
      }
      const QStringList wide = widgetsWiderThanTheirPage(page);
      EXPECT_TRUE(wide.isEmpty()) << wide.join(QStringLiteral("\n")).toStdString();
      QString shot = name;
      shot.replace(QLatin1Char('/'), QLatin1Char('_'));
      EXPECT_FALSE(saveScreenshot(app.get(),
                                  QStringLiteral("page_width_%1_%2").arg(shot, QString::fromLatin1(language)))
                       .isEmpty());
      if (tab != nullptr) tab->popToRoot();
    }
    QStringList looks;
    for (const auto& [look, pages] : backControls)
      looks << look + QStringLiteral(": ") + pages.join(QStringLiteral(", "));
    EXPECT_EQ(backControls.size(), 1u) << looks.join(QStringLiteral("\n")).toStdString();
  }
  useLanguage(QStringLiteral("en"));
  app.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  Ports::reset();
}

// A sign-in ends on the home page: the focus that the sign-in form had must not pass to the
// Renewal pill, where a further Space or Enter would open the purchase page; Tab still reaches it,
// and it shows a ring there.
TEST_F(HomeAccountTest, TheFocusOfASignInFormNeverLandsOnTheRenewalPill) {
  auto common = std::make_shared<CommonController>();
  ControllerRegistry::put(common);
  signInAsGuest();
  makeNodes();
  for (const char* language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    useLanguage(QString::fromLatin1(language));
    if (screen_->isLogin()) {
      screen_->logout();
      ASSERT_TRUE(spinUntil([&] { return !screen_->isLogin(); }));
      settle();
    }
    MainPage::Deps deps;
    deps.leave = [] {};
    auto* main = new MainPage(deps);
    window_->setContent(main);
    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    common->toPage(QStringLiteral("login"));
    auto* tab = qobject_cast<Navigator*>(main->page(QStringLiteral("login")));
    ASSERT_NE(tab, nullptr);
    tab->push(QStringLiteral("/login/sign"), {{"type", "login"}});
    QCoreApplication::processEvents();
    auto* email = tab->currentPage()->findChild<QLineEdit*>("emailField");
    ASSERT_NE(email, nullptr);
    email->setFocus();
    QTest::keyClick(email, Qt::Key_Tab);  // the user types on: a keyboard focus change
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    registerEmail(std::string(language) == "en" ? "enter.en@veltra.test" : "enter.ar@veltra.test");
    common->toPage(QStringLiteral("home"));
    QCoreApplication::processEvents();
    auto* renewal = main->page(QStringLiteral("home"))->findChild<QPushButton*>("renewalButton");
    ASSERT_NE(renewal, nullptr);
    EXPECT_NE(QApplication::focusWidget(), renewal) << "Space or Enter would open the purchase page";
    QTest::keyClick(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : main, Qt::Key_Tab);
    for (int i = 0; i < 8 && QApplication::focusWidget() != renewal; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(QApplication::focusWidget(), renewal) << "Tab reaches the pill";
    EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("home_renewal_focus_") + language).isEmpty());
  }
  useLanguage(QStringLiteral("en"));
}
