// The home screen's views over the real controller with a scripted engine: the connect button
// and its animation, latency bars, the flattened node list, traffic texts, the premium and
// update dialogs, and screenshots in English and Arabic.

#include "common/app_logger.h"
#include "common/global_data.h"
#include "common/preference_store.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "controller/user_controller.h"
#include "fake_node_services.h"
#include "generated/l10n.h"
#include "ui/dialog/dialog_host.h"
#include "ui/dialog/premium_dialog.h"
#include "ui/pages/home/home_page.h"
#include "ui/pages/home/node_list_model.h"
#include "ui/pages/home/node_row_delegate.h"
#include "ui/pages/home/signal_indicator.h"
#include "ui/pages/home/traffic_display.h"
#include "ui/pages/home/vpn_status_button.h"
#include "ui/pages/page_table.h"
#include "services/updater/updater_port.h"
#include "ui/widget_screens.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/toast_host.h"
#include "utils/update_dialog/update_dialog.h"
#include "veltra/test/qt_async.h"
#include "veltra/test/ui_test_window.h"

#include <gtest/gtest.h>

#include <set>

#include <QLabel>
#include <QPaintEvent>
#include <QListView>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace veltra {
namespace {

using test::FakeNodeServices;
using test::spinFor;
using test::spinUntil;
using namespace std::chrono_literals;

VpnNode node(std::int64_t id, std::string area, std::string name, std::int64_t level = 0,
             std::int64_t ping = 10000, std::string desc = "") {
  VpnNode n;
  n.id = id;
  n.name = std::move(name);
  n.area = std::move(area);
  n.level = level;
  n.pingValue = ping;
  n.desc = std::move(desc);
  n.delay = 0;
  return n;
}

VpnNodeList sampleList() {
  VpnNodeList l;
  l.list = std::vector<VpnNode>{
      node(-1, "auto", "Auto Select", 0, 10000, "Fastest server"),
      node(11, "de", "Frankfurt 01", 0, 120, "Streaming"),
      node(12, "DE", "Berlin 02", 3, 60, "Premium"),
      node(13, "de", "Munich 03 with a very long server name that does not fit on one row", 0, 310),
      node(21, "us", "New York 01", 2, 180, "Gaming"),
      node(22, "us", "Los Angeles 02", 0, 420),
      node(31, "jp", "Tokyo 01", 0, 90),
      node(41, "zz", "Unknown land 01", 0, 0, "No country code"),
  };
  return l;
}

// The regions a widget paints.
class PaintRecorder : public QObject {
 public:
  explicit PaintRecorder(QWidget* widget) { widget->installEventFilter(this); }
  std::vector<QRegion> regions;
  QRegion painted() const {
    QRegion all;
    for (const QRegion& r : regions) all += r;
    return all;
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(event)->region());
    return false;
  }
};

// The account controller with its setter open to the tests.
class AccountStub : public UserController {
 public:
  using UserController::setUserData;
};

class HomeViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    PreferenceStore::setSharedDirectory(dir_.path());
    GlobalData::setTimerSource(&clock_);
    GlobalData::resetForTesting();
    AppLogger::initAt(dir_.filePath("log"));
    ControllerRegistry::clear();
    test::useLanguage("en");
    services_ = std::make_shared<FakeNodeServices>();
  }
  void TearDown() override {
    window_.reset();
    ControllerRegistry::clear();
    controller_ = nullptr;
    if (services_) services_->endAll();
    test::useLanguage("en");
    GlobalData::setTimerSource(nullptr);
    GlobalData::resetForTesting();
    AppLogger::resetForTesting();
  }

  void makeController(const VpnNodeList& list = sampleList(), NodeController::UiHooks hooks = {}) {
    auto controller = std::make_shared<NodeController>(services_, std::move(hooks));
    controller_ = controller.get();
    ControllerRegistry::put(controller);
    spinFor(1ms);
    services_->fetches.at(0)->complete(list);
  }
  HomePage* showHome() {
    window_ = std::make_unique<test::UiTestWindow>();
    auto* page = new HomePage();
    window_->setContent(page);
    QApplication::processEvents();
    return page;
  }
  int rowOf(HomePage* page, const QString& title) const {
    for (int r = 0; r < page->nodeModel()->rowCount(); ++r) {
      if (page->nodeModel()->titleAt(r) == title) return r;
    }
    return -1;
  }
  void clickRow(HomePage* page, int row, std::optional<QPoint> at = std::nullopt) {
    QListView* list = page->nodeList();
    const QRect rect = list->visualRect(page->nodeModel()->index(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at.value_or(rect.center()));
  }

  QTemporaryDir dir_;
  ManualTimerSource clock_;
  std::shared_ptr<FakeNodeServices> services_;
  NodeController* controller_ = nullptr;
  std::unique_ptr<test::UiTestWindow> window_;
};

TEST(SignalIndicatorTable, StrengthAndBarColours) {
  const struct {
    std::int64_t ms;
    int strength;
  } cases[] = {{1, 5},   {149, 5}, {150, 4}, {249, 4},   {250, 3}, {349, 3},
               {350, 2}, {499, 2}, {500, 1}, {10000, 1}, {0, 0},   {-5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(signalStrength(c.ms), c.strength);
  }
  const QColor green = QColor::fromRgba(0xFF25CE64);
  auto bars = signalBarColors(5);
  for (const QColor& c : bars) EXPECT_EQ(c, green);
  bars = signalBarColors(2);
  EXPECT_EQ(bars[0], green);
  EXPECT_EQ(bars[1], green);
  EXPECT_EQ(bars[2], QColor(0, 0, 0, 51));
  for (int strength : {0, 1}) {
    SCOPED_TRACE(strength);
    bars = signalBarColors(strength);
    EXPECT_EQ(bars[0].rgb(), QColor::fromRgba(0xFFFF4D56).rgb());  // red at half opacity
    EXPECT_NEAR(bars[0].alphaF(), 0.5, 0.01);
    for (int k = 1; k < 5; ++k) {
      EXPECT_EQ(bars[static_cast<std::size_t>(k)].rgb(),
                strength == 0 ? QColor::fromRgba(0xFFFF9F2E).rgb() : QColor(0, 0, 0).rgb());
      EXPECT_NEAR(bars[static_cast<std::size_t>(k)].alphaF(), strength == 0 ? 0.5 : 0.2, 0.01);
    }
  }
}

TEST_F(HomeViewsTest, RatesUseOneDecimalAndThePointInEveryLanguage) {
  test::useLanguage("de");
  EXPECT_EQ(formatRate(0, "kb/s"), "0.0kb/s");
  EXPECT_EQ(formatRate(1234.56, "mb/s"), "1234.6mb/s");
  TrafficDisplay display;
  Traffic t;
  t.upload = 12.25;
  t.download = 3.04;
  t.downloadUnit = "mb/s";
  display.setTraffic(t);
  EXPECT_EQ(display.uploadText(), "12.3kb/s");
  EXPECT_EQ(display.downloadText(), "3.0mb/s");
}

TEST_F(HomeViewsTest, ConnectButtonFollowsTheStatus) {
  const struct {
    ClashCoreStatus status;
    ButtonState state;
    const char* text;
  } cases[] = {
      {ClashCoreStatus::connecting, ButtonState::loading, "Connecting"},
      {ClashCoreStatus::connected, ButtonState::success, "Stop Connect"},
      {ClashCoreStatus::disconnected, ButtonState::idle, "Start Connect"},
      {ClashCoreStatus::disconnecting, ButtonState::idle, "Start Connect"},
      {ClashCoreStatus::connectError, ButtonState::idle, "Start Connect"},
      {ClashCoreStatus::none, ButtonState::idle, "Start Connect"},
  };
  int presses = 0;
  VpnStatusButton button([&] { ++presses; });
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.status).toStdString());
    button.setStatus(c.status);
    EXPECT_EQ(button.button()->state(), c.state);
    EXPECT_EQ(button.currentText(), c.text);
    EXPECT_EQ(button.button()->accessibleName(), c.text);
  }
  button.resize(420, 60);
  button.show();
  QTest::mouseClick(button.button(), Qt::LeftButton, {}, button.button()->rect().center());
  EXPECT_EQ(presses, 1);
}

TEST_F(HomeViewsTest, ButtonAnimationAtItsKeyTimes) {
  VpnStatusButton status({});
  status.resize(460, 60);
  ProgressButton* b = status.button();
  const QColor green = QColor::fromRgba(0xFF25CE64);
  const QColor red = QColor::fromRgba(0xFFFF4D56);
  EXPECT_EQ(b->currentWidth(), 400);
  EXPECT_EQ(b->backgroundColor(), green);  // no colour animation yet

  status.setStatus(ClashCoreStatus::connecting);
  b->controller()->pause();
  b->widthAnimation()->pause();
  b->widthAnimation()->setCurrentTime(0);
  EXPECT_DOUBLE_EQ(b->currentWidth(), 400);
  b->widthAnimation()->setCurrentTime(250);
  EXPECT_NEAR(b->currentWidth(), 350, 0.5);
  b->widthAnimation()->setCurrentTime(500);
  EXPECT_DOUBLE_EQ(b->currentWidth(), 300);
  EXPECT_EQ(b->spinner()->isVisibleTo(b), true);
  // The spinner shows at once; "Connecting" waits for the colour.
  EXPECT_NE(b->shownChild(), b->currentChild());

  status.setStatus(ClashCoreStatus::connected);
  b->controller()->pause();
  // The label fades out while the colour runs...
  b->fadeAnimation()->pause();
  b->fadeAnimation()->setCurrentTime(250);
  EXPECT_NEAR(b->childOpacity(), 0.0, 0.01);
  b->controller()->setCurrentTime(0);
  EXPECT_EQ(b->backgroundColor().rgb(), green.rgb());
  b->controller()->setCurrentTime(250);
  const QColor mid = b->backgroundColor();
  // Ease-in: at half time the colour has gone less than half way.
  const double redShare = (mid.redF() - green.redF()) / (red.redF() - green.redF());
  EXPECT_GT(redShare, 0.2);
  EXPECT_LT(redShare, 0.45);
  EXPECT_NEAR(redShare, ProgressButton::colorCurve().valueForProgress(0.5), 0.01);
  b->controller()->setCurrentTime(500);
  EXPECT_EQ(b->backgroundColor().rgb(), red.rgb());
  EXPECT_FALSE(b->spinner()->isVisibleTo(b));
  // ...and back in once it has finished.
  EXPECT_EQ(b->fadeAnimation()->state(), QAbstractAnimation::Running);
  EXPECT_DOUBLE_EQ(b->fadeAnimation()->endValue().toDouble(), 1.0);
  ASSERT_TRUE(spinUntil([&] { return b->childOpacity() > 0.99; }, 5s));

  // An unchanged state starts nothing.
  b->controller()->stop();
  status.setStatus(ClashCoreStatus::connected);
  EXPECT_EQ(b->controller()->state(), QAbstractAnimation::Stopped);
}

// On every change the new state's label stays out of sight until the colour has run: the old
// label fades out, the new one fades in only after the 500 ms.
TEST_F(HomeViewsTest, TheNewStatesLabelWaitsForTheColourOnEveryChange) {
  VpnStatusButton status({});
  status.resize(460, 60);
  status.show();
  ProgressButton* b = status.button();
  const struct {
    ClashCoreStatus status;
    const char* label;
  } steps[] = {
      {ClashCoreStatus::connecting, "Connecting"},      {ClashCoreStatus::connected, "Stop Connect"},
      {ClashCoreStatus::disconnected, "Start Connect"}, {ClashCoreStatus::connecting, "Connecting"},
      {ClashCoreStatus::connectError, "Start Connect"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    status.setStatus(step.status);
    b->controller()->pause();
    b->fadeAnimation()->pause();
    for (int t : {0, 100, 250, 400, 499}) {
      SCOPED_TRACE(t);
      b->controller()->setCurrentTime(t);
      if (b->fadeAnimation()->state() == QAbstractAnimation::Paused)
        b->fadeAnimation()->setCurrentTime(std::min(t, 250));
      const bool newLabelSeen = b->shownChild() == b->currentChild() && b->childOpacity() > 0.0;
      EXPECT_FALSE(newLabelSeen) << "\"" << step.label << "\" shows on a colour still running";
    }
    EXPECT_EQ(b->spinner()->isVisibleTo(b), step.status == ClashCoreStatus::connecting);
    b->controller()->setCurrentTime(ProgressButton::kDurationMs);
    ASSERT_TRUE(spinUntil([&] { return b->childOpacity() > 0.99; }, 5s));
    ASSERT_EQ(b->shownChild(), b->currentChild());
    EXPECT_EQ(qobject_cast<QLabel*>(b->shownChild())->text(), step.label);
    EXPECT_TRUE(b->shownChild()->isVisibleTo(b));
  }
  // What a person sees halfway through a connect's change to red, and after it.
  for (const char* lang : {"en", "ar"}) {
    SCOPED_TRACE(lang);
    test::useLanguage(lang);
    VpnStatusButton shown({}, nullptr, ClashCoreStatus::connecting);
    shown.resize(420, 60);
    shown.show();
    shown.setStatus(ClashCoreStatus::connected);
    shown.button()->controller()->pause();
    shown.button()->fadeAnimation()->pause();
    shown.button()->controller()->setCurrentTime(300);
    shown.button()->fadeAnimation()->setCurrentTime(250);
    EXPECT_FALSE(test::saveScreenshot(&shown, QString("connect_button_changing_") + lang).isEmpty());
    shown.button()->controller()->setCurrentTime(ProgressButton::kDurationMs);
    ASSERT_TRUE(spinUntil([&] { return shown.button()->childOpacity() > 0.99; }, 5s));
    EXPECT_FALSE(test::saveScreenshot(&shown, QString("connect_button_changed_") + lang).isEmpty());
  }
  test::useLanguage("en");
}

TEST_F(HomeViewsTest, AButtonBuiltDuringAConnectionStartsInItsState) {
  // A page built while connected (the main page is rebuilt after an account deletion) shows
  // the red stop button at once, with nothing animating from green.
  VpnStatusButton connected({}, nullptr, ClashCoreStatus::connected);
  EXPECT_EQ(connected.currentText(), "Stop Connect");
  EXPECT_EQ(connected.button()->backgroundColor().rgb(), QColor::fromRgba(0xFFFF4D56).rgb());
  EXPECT_EQ(connected.button()->controller()->state(), QAbstractAnimation::Stopped);
  EXPECT_DOUBLE_EQ(connected.button()->childOpacity(), 1.0);
  // Built while connecting: the spinner row, and the wide width until the state first changes.
  VpnStatusButton connecting({}, nullptr, ClashCoreStatus::connecting);
  EXPECT_TRUE(connecting.button()->spinner()->isVisibleTo(connecting.button()));
  EXPECT_EQ(connecting.button()->widthAnimation()->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(connecting.button()->currentWidth(), 400);
  connecting.setStatus(ClashCoreStatus::connected);
  EXPECT_EQ(connecting.button()->widthAnimation()->state(), QAbstractAnimation::Running);
}

TEST_F(HomeViewsTest, ButtonNeverGetsWiderThanThePage) {
  VpnStatusButton status({});
  status.resize(260, 60);
  status.show();
  QApplication::processEvents();
  EXPECT_EQ(status.button()->currentWidth(), 400);
  EXPECT_LE(status.button()->pillRect().width(), status.button()->width());
  EXPECT_LE(status.button()->width(), 260);
}

TEST_F(HomeViewsTest, RowsFlattenSectionsAndUpdateInPlace) {
  GlobalData::appDataForTesting().userData.level = 1;
  makeController();
  HomePage* page = showHome();
  NodeListModel* model = page->nodeModel();
  ASSERT_EQ(model->rowCount(), 5);  // Auto Select, Germany, United States, Japan, ZZ
  EXPECT_EQ(model->titleAt(0), "Auto Select");
  EXPECT_EQ(model->titleAt(1), "Germany");
  EXPECT_EQ(model->titleAt(4), "ZZ");  // not a country: its code, not the automatic choice's name
  const auto at = [&](int row, int role) { return model->data(model->index(row), role); };
  EXPECT_FALSE(at(0, NodeListModel::BarsRole).toBool());  // id -1
  EXPECT_FALSE(at(0, NodeListModel::ExpandableRole).toBool());
  EXPECT_TRUE(at(1, NodeListModel::ExpandableRole).toBool());
  EXPECT_FALSE(at(3, NodeListModel::ExpandableRole).toBool());  // one node
  EXPECT_EQ(at(1, NodeListModel::LatencyRole).toInt(), 120);    // level 3 may not lead for account 1

  // Expand Germany from its icon: three node rows appear under the header.
  QSignalSpy resets(model, &QAbstractItemModel::modelReset);
  const QRect header = page->nodeList()->visualRect(model->index(1));
  clickRow(page, 1, NodeRowDelegate::expandIconRect(header, page->layoutDirection()).center());
  ASSERT_EQ(model->rowCount(), 8);
  EXPECT_TRUE(controller_->sectionList()[1].expand);
  EXPECT_EQ(model->titleAt(2), "Frankfurt 01");
  EXPECT_EQ(model->titleAt(3), "Berlin 02");
  EXPECT_TRUE(at(3, NodeListModel::LockedRole).toBool());  // level 3, account 1
  EXPECT_FALSE(at(4, NodeListModel::LockedRole).toBool());
  EXPECT_EQ(model->titleAt(5), "United States");
  EXPECT_EQ(at(2, NodeListModel::DescRole).toString(), "Streaming");
  EXPECT_EQ(at(2, Qt::AccessibleTextRole).toString(), "Frankfurt 01, Streaming");

  // A ping result changes rows, not the model.
  QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
  controller_->nodeList()[1]->pingValue = 33;
  Q_EMIT controller_->latencyChanged();
  EXPECT_EQ(at(2, NodeListModel::LatencyRole).toInt(), 33);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(resets.count(), 0);

  // A tap on a node row selects it; the header of its area is the selected section, whatever
  // the case of the area.
  clickRow(page, 4);  // Munich, area "de"
  EXPECT_EQ(controller_->selectNode()->id, 13);
  EXPECT_TRUE(at(4, NodeListModel::SelectedRole).toBool());
  EXPECT_TRUE(at(1, NodeListModel::SelectedRole).toBool());
  controller_->setSelectNode(controller_->nodeList()[2]);  // Berlin, area "DE"
  EXPECT_TRUE(at(1, NodeListModel::SelectedRole).toBool());
  EXPECT_FALSE(at(4, NodeListModel::SelectedRole).toBool());

  // A new selection tells only the rows it concerns: Berlin's row and the German header that
  // lose the mark, the Japanese header that gains it; the list repaints those rows alone.
  // (The taps above started a connect, so the button's spinner turns meanwhile.)
  ASSERT_EQ(controller_->vpnStatus(), ClashCoreStatus::connecting);
  PaintRecorder viewport(page->nodeList()->viewport());
  PaintRecorder spinner(page->statusButton()->button()->spinner());
  QApplication::processEvents();
  viewport.regions.clear();
  QSignalSpy told(model, &QAbstractItemModel::dataChanged);
  controller_->setSelectNode(controller_->nodeList()[6]);  // Tokyo, the Japanese section
  std::set<int> rows;
  for (const QList<QVariant>& args : told) {
    for (int r = args[0].toModelIndex().row(); r <= args[1].toModelIndex().row(); ++r) rows.insert(r);
  }
  EXPECT_EQ(rows, (std::set<int>{1, 3, 6}));
  EXPECT_TRUE(at(6, NodeListModel::SelectedRole).toBool());
  ASSERT_TRUE(spinUntil([&] { return !viewport.regions.empty(); }));
  spinFor(20ms);
  const QRegion painted = viewport.painted();
  EXPECT_TRUE(painted.intersects(page->nodeList()->visualRect(model->index(6))));
  EXPECT_FALSE(painted.intersects(page->nodeList()->visualRect(model->index(0))));

  // A traffic sample repaints the traffic rows, never the list (nor does the turning spinner).
  PaintRecorder rates(page->findChild<QLabel*>("uploadRate"));
  viewport.regions.clear();
  spinner.regions.clear();
  services_->traffic.upload = 12.5;
  Q_EMIT services_->trafficChanged(services_->traffic);
  ASSERT_TRUE(spinUntil([&] { return !rates.regions.empty() && spinner.regions.size() >= 3; }, 10s));
  EXPECT_TRUE(viewport.regions.empty()) << viewport.regions.size() << " list repaints";

  // A refresh collapses every section.
  controller_->getData();
  services_->fetches.back()->complete(sampleList());
  EXPECT_EQ(model->rowCount(), 5);
}

TEST_F(HomeViewsTest, HomeScreenTextsAndTheConnectPress) {
  makeController();
  HomePage* page = showHome();
  EXPECT_EQ(page->accountLineText(), "Sign In / Sign Up");
  EXPECT_EQ(page->expiryText(), "Expire Time: Expired");
  EXPECT_EQ(page->currentServerText(), "Auto Select");
  EXPECT_EQ(page->trafficDisplay()->uploadText(), "0.0kb/s");

  QTest::mouseClick(page->statusButton()->button(), Qt::LeftButton, {},
                    page->statusButton()->button()->rect().center());
  EXPECT_EQ(services_->calls.back(), "connect -1");
  EXPECT_EQ(page->statusButton()->currentText(), "Connecting");
  services_->lastAttempt()->done->complete(ConnectResult::connected);
  services_->publish(ClashCoreStatus::connected);
  EXPECT_EQ(page->statusButton()->currentText(), "Stop Connect");
  services_->traffic.upload = 42.44;
  services_->traffic.download = 1.25;
  services_->traffic.downloadUnit = "mb/s";
  Q_EMIT services_->trafficChanged(services_->traffic);
  EXPECT_EQ(page->trafficDisplay()->uploadText(), "42.4kb/s");
  EXPECT_EQ(page->trafficDisplay()->downloadText(), "1.3mb/s");

  // The current server is the country of the selection, in the interface language.
  controller_->setSelectNode(controller_->nodeList()[1]);
  EXPECT_EQ(page->currentServerText(), "Germany");
  test::useLanguage("de");
  EXPECT_EQ(page->currentServerText(), "Deutschland");
  EXPECT_EQ(page->statusButton()->currentText(), S::of().stopConnect());
  controller_->setSelectNode(controller_->nodeList()[7]);
  EXPECT_EQ(page->currentServerText(), "");  // no country
}

TEST_F(HomeViewsTest, SignInLinkOpensTheSignInPage) {
  makeController();
  auto common = std::make_shared<CommonController>();
  ControllerRegistry::put(common);
  auto users = std::make_shared<AccountStub>();
  ControllerRegistry::put<UserController>(users);
  QSignalSpy pages(common.get(), &CommonController::pageRequested);
  HomePage* page = showHome();
  auto* link = page->findChild<QPushButton*>("signInLink");
  ASSERT_NE(link, nullptr);
  QTest::mouseClick(link, Qt::LeftButton);
  ASSERT_EQ(pages.count(), 1);
  EXPECT_EQ(pages[0][0].toInt(), CommonController::pageKeys().indexOf("login"));
  // Signed in meanwhile (the account controller has a registered account): the account page.
  UserData member;
  member.role = "member";
  users->setUserData(member);
  link->click();
  ASSERT_EQ(pages.count(), 2);
  EXPECT_EQ(pages[1][0].toInt(), CommonController::pageKeys().indexOf("account"));
}

TEST_F(HomeViewsTest, SignedInAccountLine) {
  GlobalData::appDataForTesting().token = "tok";
  GlobalData::appDataForTesting().userData.role = "member";
  GlobalData::appDataForTesting().userData.email =
      "a.very.long.address.that.never.fits.on.the.account.line@example.com";
  ControllerRegistry::put(std::make_shared<UserController>());  // takes the saved account
  makeController();
  HomePage* page = showHome();
  EXPECT_EQ(page->accountLineText(),
            "Email: a.very.long.address.that.never.fits.on.the.account.line@example.com");
  auto* line = page->findChild<QLabel*>("emailLine");
  ASSERT_NE(line, nullptr);
  // Cut in the middle of the address: the label and the domain stay.
  EXPECT_TRUE(line->text().startsWith("Email: a.very")) << line->text().toStdString();
  EXPECT_TRUE(line->text().contains(QChar(0x2026))) << line->text().toStdString();
  EXPECT_TRUE(line->text().endsWith(".com")) << line->text().toStdString();
}

TEST_F(HomeViewsTest, TheAccountLineShowsMarkupAsPlainText) {
  GlobalData::appDataForTesting().token = "tok";
  GlobalData::appDataForTesting().userData.role = "member";
  GlobalData::appDataForTesting().userData.email = "<h1><font color=red>x</font></h1>@example.com";
  ControllerRegistry::put(std::make_shared<UserController>());
  makeController();
  HomePage* page = showHome();
  auto* line = page->findChild<QLabel*>("emailLine");
  ASSERT_NE(line, nullptr);
  ASSERT_TRUE(line->text().contains("<h1>")) << line->text().toStdString();
  EXPECT_EQ(line->textFormat(), Qt::PlainText);
  for (const char* name : {"currentServer", "expiryValue"}) {
    auto* label = page->findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr) << name;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
  }
}

TEST_F(HomeViewsTest, PremiumDialogFromTheGate) {
  GlobalData::appDataForTesting().userData.level = 0;
  int recharges = 0;
  NodeController::UiHooks hooks;
  hooks.toRecharge = [&] { ++recharges; };
  makeController(sampleList(), hooks);
  HomePage* page = showHome();
  const int us = rowOf(page, "United States");  // level 2 header
  ASSERT_GE(us, 0);
  clickRow(page, us);
  DialogHost& dialogs = window_->dialogs();
  ASSERT_EQ(dialogs.openCount(), 1);
  EXPECT_EQ(controller_->vpnStatus(), ClashCoreStatus::disconnected);
  EXPECT_TRUE(services_->attempts.empty());
  test::saveScreenshot(window_.get(), "home_premium_en");
  // Backdrop closes it and starts nothing.
  QTest::mouseClick(dialogs.topRoute(), Qt::LeftButton, {}, QPoint(4, 4));
  ASSERT_TRUE(spinUntil([&] { return dialogs.openCount() == 0; }));
  EXPECT_EQ(recharges, 0);
  // The upgrade button opens the purchase page and closes the dialog.
  clickRow(page, us);
  ASSERT_EQ(dialogs.openCount(), 1);
  auto* upgrade = dialogs.topRoute()->findChild<QPushButton*>("upgradeButton");
  ASSERT_NE(upgrade, nullptr);
  QTest::mouseClick(upgrade, Qt::LeftButton);
  EXPECT_EQ(recharges, 1);
  ASSERT_TRUE(spinUntil([&] { return dialogs.openCount() == 0; }));
}

TEST_F(HomeViewsTest, UpdateDialogShowsOnceAndClosesOnlyItsOwnRoute) {
  window_ = std::make_unique<test::UiTestWindow>();
  window_->setContent(new QWidget());
  DialogHost& dialogs = window_->dialogs();
  int updates = 0;
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    auto dialog = UpdateDialog::showUpdate(
        window_.get(), force, [&] { ++updates; }, "New version available v2.1",
        "assets/images/update_bg_app_top.png", "Update", "");
    ASSERT_TRUE(dialog->isShowing());
    EXPECT_FALSE(dialog->show());  // already showing: still one dialog
    EXPECT_EQ(dialogs.openCount(), 1);
    DialogRoute* route = dialogs.topRoute();
    auto* widget = route->findChild<UpdateWidget*>();
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->closeButton() == nullptr, force);
    auto* content = route->findChild<QLabel*>("updateContent");
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->text(), "");
    // Backdrop and back action leave it open.
    QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::keyClick(route, Qt::Key_Escape);
    spinFor(5ms);
    EXPECT_EQ(dialogs.openCount(), 1);
    if (!force) test::saveScreenshot(window_.get(), "update_dialog_en");
    // The update button runs the action and leaves the dialog to it.
    QTest::mouseClick(widget->updateButton(), Qt::LeftButton);
    EXPECT_EQ(updates, force ? 2 : 1);
    EXPECT_EQ(dialogs.openCount(), 1);
    // Another dialog above it: dismiss closes its own.
    DialogRoute* other = dialogs.open(new QLabel("other"), DialogOptions{});
    EXPECT_TRUE(dialog->dismiss());
    ASSERT_TRUE(spinUntil([&] { return dialogs.openCount() == 1; }));
    EXPECT_EQ(dialogs.topRoute(), other);
    EXPECT_FALSE(dialog->dismiss());
    dialogs.closeTop();
    ASSERT_TRUE(spinUntil([&] { return dialogs.openCount() == 0; }));
  }
  // A non-forced dialog's close button dismisses it.
  auto dialog = UpdateDialog::showUpdate(window_.get(), false, {}, "T", "assets/images/update_bg_app_top.png",
                                         "Update", "Fixes");
  auto* close = dialogs.topRoute()->findChild<QPushButton*>("updateClose");
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_FALSE(dialog->isShowing());
  ASSERT_TRUE(spinUntil([&] { return dialogs.openCount() == 0; }));
}

// An owner that lets go of its update dialog (a newer check replaced it) takes the overlay
// with it: a dialog that nothing can close stays behind otherwise.
TEST_F(HomeViewsTest, AnUpdateDialogLetGoOfLeavesNoOverlay) {
  window_ = std::make_unique<test::UiTestWindow>();
  window_->setContent(new QWidget());
  DialogHost& dialogs = window_->dialogs();
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    auto dialog = UpdateDialog::showUpdate(window_.get(), force, {}, "New version available v2.1",
                                           "assets/images/update_bg_app_top.png", "Update", "");
    ASSERT_EQ(dialogs.openCount(), 1);
    dialog.reset();
    ASSERT_TRUE(spinUntil([&] { return dialogs.openCount() == 0; }));
  }
}

TEST_F(HomeViewsTest, ANodeChoiceClosesOnlyADialogThatAcceptsBack) {
  makeController();
  showHome();
  DialogHost& dialogs = window_->dialogs();
  auto forced = UpdateDialog::showUpdate(window_.get(), true, {}, "T", "assets/images/update_bg_app_top.png",
                                         "Update", "");
  controller_->selectVpnNode(controller_->nodeList()[1]);
  spinFor(5ms);
  EXPECT_EQ(dialogs.openCount(), 1);
  EXPECT_TRUE(forced->isShowing());
  forced->dismiss();
  ASSERT_TRUE(spinUntil([&] { return dialogs.openCount() == 0; }));
  dialogs.open(new QLabel("plain"), DialogOptions{});
  controller_->selectVpnNode(controller_->nodeList()[3]);
  ASSERT_TRUE(spinUntil([&] { return dialogs.openCount() == 0; }));
}

TEST_F(HomeViewsTest, PageTableBuildsTheHomePage) {
  makeController();
  std::unique_ptr<QWidget> page(createTopPage("home"));
  EXPECT_NE(qobject_cast<HomePage*>(page.get()), nullptr);
  // Without a node controller the page still comes up.
  ControllerRegistry::clear();
  std::unique_ptr<QWidget> bare(createTopPage("home"));
  EXPECT_NE(bare, nullptr);
}

TEST_F(HomeViewsTest, Screenshots) {
  GlobalData::appDataForTesting().userData.level = 1;
  makeController();
  controller_->setSelectNode(controller_->nodeList()[1]);
  // Each picture once the button's animations are over.
  const auto settle = [](ProgressButton* b) {
    b->controller()->setCurrentTime(ProgressButton::kDurationMs);
    b->widthAnimation()->setCurrentTime(ProgressButton::kDurationMs);
    return spinUntil([&] { return b->childOpacity() > 0.99; }, 5s);
  };
  for (const char* lang : {"en", "ar"}) {
    SCOPED_TRACE(lang);
    test::useLanguage(lang);
    services_->traffic = Traffic::zero();
    services_->publish(ClashCoreStatus::disconnected);
    controller_->initSection();  // country names in this language
    HomePage* page = showHome();
    ProgressButton* b = page->statusButton()->button();
    EXPECT_EQ(page->layoutDirection(), std::string(lang) == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
    EXPECT_EQ(page->nodeModel()->titleAt(0), S::of().autoSelect());
    EXPECT_FALSE(test::saveScreenshot(window_.get(), QString("home_disconnected_") + lang).isEmpty());
    services_->publish(ClashCoreStatus::connecting);
    ASSERT_TRUE(settle(b));
    EXPECT_FALSE(test::saveScreenshot(window_.get(), QString("home_connecting_") + lang).isEmpty());
    services_->publish(ClashCoreStatus::connected);
    ASSERT_TRUE(settle(b));
    services_->traffic.upload = 356.4;
    services_->traffic.download = 2.7;
    services_->traffic.downloadUnit = "mb/s";
    Q_EMIT services_->trafficChanged(services_->traffic);
    EXPECT_FALSE(test::saveScreenshot(window_.get(), QString("home_connected_") + lang).isEmpty());
    controller_->setSectionExpanded(1, true);
    controller_->setSectionExpanded(2, true);
    EXPECT_FALSE(test::saveScreenshot(window_.get(), QString("home_expanded_") + lang).isEmpty());
  }
}

}  // namespace
}  // namespace veltra

namespace veltra {
namespace {

// An update whose information cannot be fetched says so over the home page in the interface's
// language, with what to do, not the transfer error in English.
TEST_F(HomeViewsTest, AnUpdateThatCannotBeFetchedSaysSoInTheUsersLanguage) {
  makeController();
  for (const char* lang : {"en", "ar"}) {
    SCOPED_TRACE(lang);
    test::useLanguage(lang);
    showHome();
    WidgetScreens screens;
    std::shared_ptr<UpdaterPort> updater = screens.updater();
    test::runTask(updater->setFeedUrl(QUrl(QStringLiteral("https://127.0.0.1:1/feed.json"))));
    test::runTask(updater->checkForUpdates(), std::chrono::seconds(60));
    EXPECT_EQ(window_->toasts().visibleTexts(), QStringList{S::of().updateCouldNotBeDownloaded()});
    EXPECT_FALSE(test::saveScreenshot(window_.get(), QString("update_failed_") + lang).isEmpty());
    window_->toasts().dismissAllToasts();
  }
  test::useLanguage("en");
}

}  // namespace
}  // namespace veltra

namespace veltra {
namespace {

// A first start: until the first node list arrives the list under "Auto Select" shows a turning
// ring; the list's arrival takes it away, and so does a first answer without servers. A later
// start with no answer yet but a list to show has no ring.
TEST_F(HomeViewsTest, AFirstStartShowsTheListLoadingUntilTheFirstListArrives) {
  for (const char* lang : {"en", "ar"}) {
    SCOPED_TRACE(lang);
    test::useLanguage(lang);
    for (bool emptyAnswer : {false, true}) {
      SCOPED_TRACE(emptyAnswer ? "an answer without servers" : "the servers");
      ControllerRegistry::clear();
      services_->fetches.clear();
      GlobalData::appDataForTesting().nodeList.clear();  // a first start: no list saved
      auto controller = std::make_shared<NodeController>(services_);
      controller_ = controller.get();
      ControllerRegistry::put(controller);
      spinFor(1ms);
      HomePage* page = showHome();
      auto* ring = page->findChild<ProgressRing*>("nodeListLoading");
      ASSERT_NE(ring, nullptr);
      EXPECT_TRUE(ring->isVisibleTo(page));
      EXPECT_TRUE(ring->turning());
      // Below what the list holds, inside it.
      const int rows = page->nodeModel()->rowCount();
      if (rows > 0) {
        EXPECT_GT(ring->geometry().top(),
                  page->nodeList()->visualRect(page->nodeModel()->index(rows - 1, 0)).bottom());
      }
      EXPECT_LE(ring->geometry().right(), page->nodeList()->viewport()->width());
      if (!emptyAnswer) {
        EXPECT_FALSE(
            test::saveScreenshot(window_.get(), QString("home_first_start_loading_") + lang).isEmpty());
      }
      ASSERT_FALSE(services_->fetches.empty());
      VpnNodeList none;
      none.list = std::vector<VpnNode>{};
      services_->fetches.at(0)->complete(emptyAnswer ? none : sampleList());
      ASSERT_TRUE(spinUntil([&] { return !controller_->firstLoad(); }));
      QApplication::processEvents();
      EXPECT_FALSE(ring->isVisibleTo(page));
      EXPECT_FALSE(ring->turning()) << "a hidden ring must not keep the process awake";
      if (!emptyAnswer) {
        EXPECT_FALSE(
            test::saveScreenshot(window_.get(), QString("home_first_start_loaded_") + lang).isEmpty());
        // The page built again while the list is there shows no ring.
        HomePage* again = showHome();
        EXPECT_FALSE(again->findChild<ProgressRing*>("nodeListLoading")->isVisibleTo(again));
      }
    }
  }
  test::useLanguage("en");
}

}  // namespace
}  // namespace veltra
