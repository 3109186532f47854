// The settings tab driven as a user would: rows found by object name, clicks and focus changes,
// the language switch keeping the open page, the protocol list's delay on a manual clock, the
// split-tunnelling pages, and screenshots in English and Persian.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <atomic>

#include "channel/windows_service_client.h"
#include "controller/setting_controller.h"
#include "controller/split_list_controllers.h"
#include "fake_controllers.h"
#include "generated/l10n.h"
#include "settings_fixture.h"
#include "ui/app_controllers.h"
#include "ui/pages/main_page.h"
#include "ui/pages/page_table.h"
#include "ui/pages/setting/add_rule_page.h"
#include "ui/pages/setting/add_website_page.h"
#include "ui/pages/setting/bypasser_page.h"
#include "ui/pages/setting/choice_row.h"
#include "ui/pages/setting/language_page.h"
#include "ui/pages/setting/page_title_bar.h"
#include "ui/pages/setting/protocol_page.h"
#include "ui/pages/setting/setting_items.h"
#include "ui/pages/setting/setting_navigator.h"
#include "ui/pages/setting/setting_page.h"
#include "ui/pages/setting/setting_timers.h"
#include "utils/completion.h"
#include "veltra/test/qt_async.h"

using namespace veltra;
using Strings = std::vector<std::string>;

namespace {

class SettingPages : public veltra::test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    veltra::test::useLanguage("en");
    controllers_.registerAll();
    setSettingPageTimersForTesting(&clock_);
    // The settings controller over a scripted service and a recording opener.
    SettingController::Dependencies deps;
    deps.isAvailable = [this]() -> QCoro::Task<bool> {
      auto answer = Completion<bool>::create();
      checks_.push_back(answer);
      const bool value = co_await *answer;
      co_return value;
    };
    deps.installer =
        std::make_shared<ServiceInstaller>(path("program"), ServiceInstaller::FileProbe{},
                                           [this](QString p) -> QCoro::Task<platform::DesktopOpenResult> {
                                             opened_.append(p);
                                             co_return platform::DesktopOpenResult{true, {}};
                                           });
    deps.port = {[] { return ControllerRegistry::find<NodeController>().proxyPort(); },
                 [](const QString& p) { ControllerRegistry::find<NodeController>().setProxyPort(p); }};
    ControllerRegistry::put<SettingController>(std::make_shared<SettingController>(std::move(deps)));
    // The split-list pages' own controllers, as the application makes them.
    AppControllers::createForPages();
  }
  void TearDown() override {
    navigator_ = nullptr;
    window_.reset();
    setSettingPageTimersForTesting(nullptr);
    WindowsServiceClient::setRpcForTesting(nullptr);
    veltra::test::useLanguage("en");
    SettingsFixture::TearDown();
    // Service checks still waiting end, so no check's coroutine stays suspended.
    for (auto& check : checks_) check->complete(false);
  }
  SettingNavigator& open() {
    navigator_ = new SettingNavigator();
    window_->setContent(navigator_);
    // Focus changes (the port field's check) need an active window.
    window_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    return *navigator_;
  }
  template <typename T>
  T* find(const QString& name) const {
    T* w = window_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }
  void clickRow(QWidget* row) { QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, 5)); }
  void shot(const QString& name) {
    EXPECT_FALSE(veltra::test::saveScreenshot(window_.get(), name).isEmpty());
  }
  void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }

  veltra::test::PageControllers controllers_;
  std::vector<std::shared_ptr<Completion<bool>>> checks_;
  QStringList opened_;
  SettingNavigator* navigator_ = nullptr;
};

}  // namespace

TEST_F(SettingPages, NavigatorKnowsItsSixRoutesAndRefusesOthers) {
  SettingNavigator& nav = open();
  EXPECT_EQ(nav.currentRoute(), "/");
  for (const QString route : {"/language", "/protocol", "/bypasser"}) {
    nav.push(route);
    EXPECT_EQ(nav.currentRoute(), route);
    nav.pop();
  }
  nav.push("/addRule", {{"type", 1}});
  EXPECT_NE(dynamic_cast<AddRulePage*>(nav.currentPage()), nullptr);
  nav.push("/addWebsite", {{"type", 2}});
  EXPECT_NE(dynamic_cast<AddWebsitePage*>(nav.currentPage()), nullptr);
  nav.popToRoot();
  try {
    nav.push("/nope");
    ADD_FAILURE() << "an unknown route was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid route: /nope");
  }
  EXPECT_EQ(nav.depth(), 1);
  // The main page's table builds this navigator for "setting".
  std::unique_ptr<QWidget> page(createTopPage("setting", nullptr));
  EXPECT_NE(dynamic_cast<SettingNavigator*>(page.get()), nullptr);
}

TEST_F(SettingPages, ServiceRowSwitchesAndRowsOfTheSettingsList) {
  open();
  auto* service = find<SystemServiceItem>("systemServiceItem");
  ASSERT_NE(service, nullptr);
  // Until the first check answers the row reads "Missing".
  EXPECT_EQ(service->statusText(), "Service Missing");
  EXPECT_EQ(service->actionText(), "Repair");
  ASSERT_EQ(checks_.size(), 1u);
  checks_[0]->complete(true);
  settle();
  EXPECT_EQ(service->statusText(), "Service Normal");
  EXPECT_EQ(service->actionText(), "Reinstall");

  // A tap runs the installer (none here: the folder opens, the user is told) and checks again.
  clickRow(service);
  settle();
  EXPECT_EQ(opened_, QStringList{QDir::toNativeSeparators(path("program"))});
  EXPECT_EQ(toasts(), QStringList{"Installer not found, please reinstall the application"});
  ASSERT_EQ(checks_.size(), 2u);
  checks_[1]->complete(false);
  settle();
  EXPECT_EQ(service->statusText(), "Service Missing");

  // Each switch row flips its setting and its checkbox follows.
  struct Row {
    const char* name;
    std::function<bool()> value;
  };
  const std::vector<Row> rows = {{"autoConnectItem", [&] { return controllers_.common->autoConnect(); }},
                                 {"startUpItem", [&] { return controllers_.common->startUp(); }},
                                 {"backgroundItem", [&] { return controllers_.common->background(); }}};
  for (const Row& r : rows) {
    auto* item = find<SettingToggleItem>(r.name);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->value());
    clickRow(item);
    EXPECT_TRUE(r.value()) << r.name;
    EXPECT_TRUE(item->value()) << r.name;
    clickRow(item);
    EXPECT_FALSE(r.value()) << r.name;
    EXPECT_FALSE(item->value()) << r.name;
  }
  EXPECT_FALSE(controllers_.startup->enabled);

  // The protocol row shows the stored title; a fresh state has "Auto".
  EXPECT_EQ(find<SettingDetailItem>("protocolItem")->valueText(), "Auto");
  clickRow(find<SettingItem>("languageItem"));
  EXPECT_EQ(navigator_->currentRoute(), "/language");
}

// The application's own settings controller: the service row asks the service client (its pipe
// answered here), the port goes to the node controller and so to the configuration transformer's
// side.
TEST_F(SettingPages, TheApplicationsControllerUsesTheServiceClientAndTheNodeController) {
  ControllerRegistry::remove<SettingController>();
  AppControllers::createForPages();
  WindowsPipeRpcClient::Settings pipe = WindowsPipeRpcClient::defaultSettings();
  pipe.defaultTimeout = std::chrono::seconds(10);
  auto pings = std::make_shared<std::atomic<int>>(0);
  pipe.exchange = [pings](const std::string& request, std::chrono::milliseconds) {
    if (request.find(R"("action":"ping")") != std::string::npos) ++*pings;
    return std::string(R"({"id":"1","ok":true})");
  };
  WindowsServiceClient::setRpcForTesting(std::make_shared<const WindowsPipeRpcClient>(std::move(pipe)));
  open();
  auto* service = find<SystemServiceItem>("systemServiceItem");
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(ControllerRegistry::has<SettingController>());
  EXPECT_TRUE(veltra::test::spinUntil([&] { return service->statusText() == "Service Normal"; }));
  EXPECT_EQ(service->actionText(), "Reinstall");
  EXPECT_EQ(pings->load(), 1);

  QLineEdit* field = find<SettingInputItem>("proxyPortItem")->field();
  field->setFocus();
  field->setText("7890");
  find<SettingToggleItem>("autoConnectItem")->setFocus();
  settle();
  // The node controller hands the port to the services, whose transformer alone saves it.
  EXPECT_EQ(controllers_.services->port, "7890");
  EXPECT_EQ(controllers_.node->proxyPort(), "7890");
}

TEST_F(SettingPages, ProxyPortIsCheckedWhenTheFieldLosesTheFocus) {
  open();
  auto* item = find<SettingInputItem>("proxyPortItem");
  ASSERT_NE(item, nullptr);
  QLineEdit* field = item->field();
  EXPECT_EQ(field->text(), "20080");
  auto* other = find<SettingToggleItem>("autoConnectItem");
  auto typeAndLeave = [&](const QString& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
    other->setFocus();
    settle();
  };
  typeAndLeave("08080");
  EXPECT_EQ(controllers_.node->proxyPort(), "08080");
  EXPECT_TRUE(toasts().isEmpty());
  // Letters and blanks cannot be typed at all (below); out-of-range digits are refused.
  for (const QString& bad : {QString("70000"), QString("0")}) {
    clearToasts();
    typeAndLeave(bad);
    EXPECT_EQ(field->text(), "08080") << bad.toStdString();
    EXPECT_EQ(toasts(), QStringList{"Invalid Port Number,please check (1-65535)"});
  }
  clearToasts();
  field->setFocus();
  field->clear();
  other->setFocus();
  settle();
  EXPECT_EQ(field->text(), "08080");
  EXPECT_EQ(controllers_.node->proxyPort(), "08080");
}

// The port field takes digits only, commits on Enter, and a context menu or another window
// taking the focus for a moment commits nothing; the field then shows what is stored, also when
// a connect has stored the port in its plain form meanwhile.
TEST_F(SettingPages, ProxyPortFieldTakesDigitsAndCommitsOnEnterOrARealFocusChange) {
  open();
  auto* item = find<SettingInputItem>("proxyPortItem");
  ASSERT_NE(item, nullptr);
  QLineEdit* field = item->field();
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, "9a0-9 1");
  EXPECT_EQ(field->text(), "9091");
  EXPECT_EQ(controllers_.node->proxyPort(), "20080");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(controllers_.node->proxyPort(), "9091");
  EXPECT_TRUE(field->hasFocus());
  EXPECT_TRUE(toasts().isEmpty());

  // A right-click's menu takes the focus while the field is empty, before a paste: no check yet.
  field->clear();
  for (const Qt::FocusReason reason :
       {Qt::PopupFocusReason, Qt::ActiveWindowFocusReason, Qt::MenuBarFocusReason}) {
    QFocusEvent out(QEvent::FocusOut, reason);
    QApplication::sendEvent(field, &out);
    settle();
    EXPECT_TRUE(toasts().isEmpty()) << reason;
    EXPECT_EQ(field->text(), "") << reason;
  }
  field->insert("8181");  // the paste lands
  find<SettingToggleItem>("autoConnectItem")->setFocus();
  settle();
  EXPECT_EQ(controllers_.node->proxyPort(), "8181");
  EXPECT_TRUE(toasts().isEmpty());

  // A connect stored the port in its plain form: the field follows when the page shows again.
  navigator_->hide();
  controllers_.services->port = "8080";
  navigator_->show();
  settle();
  EXPECT_EQ(field->text(), "8080");
}

TEST_F(SettingPages, LanguageSwitchKeepsTheOpenPageAndTurnsItRightToLeft) {
  SettingNavigator& nav = open();
  nav.push("/language");
  auto* page = dynamic_cast<LanguagePage*>(nav.currentPage());
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->rows().size(), CommonController::languageList().size());
  auto* en = find<ChoiceRow>("language_en");
  auto* ar = find<ChoiceRow>("language_ar");
  ASSERT_TRUE(en && ar);
  EXPECT_TRUE(en->isSelected());
  EXPECT_EQ(page->titleBar()->title(), "Language");
  shot("settings_language_en_before");

  clickRow(ar);
  settle();
  EXPECT_EQ(nav.currentPage(), page);  // the same page, still open
  EXPECT_EQ(nav.currentRoute(), "/language");
  EXPECT_EQ(nav.depth(), 2);
  EXPECT_TRUE(ar->isSelected());
  EXPECT_FALSE(en->isSelected());
  EXPECT_EQ(page->titleBar()->title(), S::of().language());
  EXPECT_NE(page->titleBar()->title(), "Language");
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(page->layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(GlobalData::appData().currentLocale, "ar");
  shot("settings_language_ar_after");

  // "Nederlands" is the catalogue of code "af"; the page turns left-to-right again.
  auto* nl = find<ChoiceRow>("language_af");
  ASSERT_NE(nl, nullptr);
  EXPECT_EQ(nl->accessibleName(), "Nederlands");
  clickRow(nl);
  settle();
  EXPECT_TRUE(nl->isSelected());
  EXPECT_FALSE(ar->isSelected());
  EXPECT_EQ(GlobalData::appData().currentLocale, "af");
  EXPECT_EQ(page->titleBar()->title(), S::of().language());
  EXPECT_EQ(page->layoutDirection(), Qt::LeftToRight);

  // Back on the list, the rows are in that language too.
  nav.pop();
  EXPECT_EQ(find<SettingItem>("languageItem")->accessibleName(), S::of().language());
}

// Inside the main page: the settings tab keeps its route while another tab is shown, and a
// language switch redraws the open language page, mirrored, at the same route and scroll place.
TEST_F(SettingPages, TheSettingsTabKeepsItsRouteAndPlaceAcrossTabsAndALanguageSwitch) {
  MainPage::Deps deps;
  deps.isLogin = [] { return false; };
  deps.hasNewMsg = [] { return false; };
  deps.onStart = [] {};
  deps.leave = [] {};
  deps.createPage = [](const QString& key, QWidget* parent) -> QWidget* {
    if (key == QLatin1String("setting")) return new SettingNavigator(parent);
    auto* stub = new QWidget(parent);
    stub->setObjectName(key + QStringLiteral("Stub"));
    return stub;
  };
  window_ = std::make_unique<veltra::test::UiTestWindow>();  // the application's window size
  auto* main = new MainPage(deps);
  window_->setContent(main);
  controllers_.common->toPage("setting");
  auto* nav = dynamic_cast<SettingNavigator*>(main->pageView()->currentWidget());
  ASSERT_NE(nav, nullptr);
  nav->push("/language");
  auto* page = dynamic_cast<LanguagePage*>(nav->currentPage());
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(main->sideBar()->isVisible());

  controllers_.common->toPage("home");
  EXPECT_EQ(main->pageView()->currentWidget()->objectName(), "homeStub");
  controllers_.common->toPage("setting");
  EXPECT_EQ(main->pageView()->currentWidget(), nav);
  EXPECT_EQ(nav->currentPage(), page);

  QScrollBar* bar = page->findChild<QScrollArea*>("languageScroll")->verticalScrollBar();
  settle();
  ASSERT_GT(bar->maximum(), 0) << "sixteen rows do not fit: the list scrolls";
  bar->setValue(bar->maximum() / 2);
  const int place = bar->value();
  main->sideBar()->finishAnimations();
  shot("settings_language_main_en_before");
  clickRow(find<ChoiceRow>("language_ar"));
  settle();
  EXPECT_EQ(main->pageView()->currentWidget(), nav);
  EXPECT_EQ(nav->currentPage(), page);
  EXPECT_EQ(nav->depth(), 2);
  EXPECT_EQ(bar->value(), place);
  EXPECT_EQ(page->titleBar()->title(), S::of().language());
  EXPECT_EQ(main->layoutDirection(), Qt::RightToLeft);
  EXPECT_TRUE(main->sideBar()->isVisible());
  // Mirrored: the sidebar now stands at the right edge.
  EXPECT_GT(main->sideBar()->mapTo(main, QPoint(0, 0)).x(), main->width() / 2);
  main->sideBar()->finishAnimations();
  shot("settings_language_main_ar_after");
}

TEST_F(SettingPages, ProtocolListFillsAfterTenMillisecondsAndATapStoresTheEntry) {
  SettingNavigator& nav = open();
  nav.push("/protocol");
  auto* page = dynamic_cast<ProtocolPage*>(nav.currentPage());
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->rows().empty());
  clock_.advance(std::chrono::milliseconds(9));
  EXPECT_TRUE(page->rows().empty());
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(page->rows().size(), 3u);
  EXPECT_TRUE(page->rows()[0]->isSelected());  // fresh state: automatic
  EXPECT_EQ(
      page->entries()[0].dump(),
      R"j({"type":0,"title":"Auto","desc":"Veltra will select protocol that is most appropriate for your network","subTitle":"( Current: UDP )"})j");

  clickRow(page->rows()[2]);
  EXPECT_EQ(controllers_.node->protocol(), page->entries()[2]);
  EXPECT_EQ(GlobalData::appData().protocol["title"], "TCP");
  EXPECT_TRUE(page->rows()[2]->isSelected());
  EXPECT_FALSE(page->rows()[0]->isSelected());
  EXPECT_EQ(nav.currentRoute(), "/protocol");
  // The chosen entry again: stored and announced again.
  clock_.advance(GlobalData::kSaveDelay);
  ASSERT_FALSE(GlobalData::hasPendingSave());
  int notified = 0;
  QObject::connect(controllers_.node.get(), &NodeController::changed, page, [&] { ++notified; });
  clickRow(page->rows()[2]);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(GlobalData::hasPendingSave());
  EXPECT_TRUE(page->rows()[2]->isSelected());

  // Chosen in German, the title stays German on the settings list, also after a switch back.
  veltra::test::useLanguage("de");
  nav.pop();
  nav.push("/protocol");
  page = dynamic_cast<ProtocolPage*>(nav.currentPage());
  clock_.advance(kSettingPageDelay);
  ASSERT_EQ(page->rows().size(), 3u);
  clickRow(page->rows()[0]);
  const QString german = S::of().auto_();
  nav.pop();
  veltra::test::useLanguage("en");
  EXPECT_EQ(find<SettingDetailItem>("protocolItem")->valueText(), german);
}

TEST_F(SettingPages, SplitTunnellingModesListsAndCounts) {
  SettingNavigator& nav = open();
  nav.push("/bypasser");
  auto* page = dynamic_cast<BypasserPage*>(nav.currentPage());
  ASSERT_NE(page, nullptr);
  auto visible = [&](const char* name) { return find<QWidget>(name)->isVisible(); };
  EXPECT_FALSE(visible("bypassSitesRow") || visible("bypassRulesRow") || visible("routeSitesRow") ||
               visible("routeRulesRow"));

  QTest::mouseClick(page->directSwitch(), Qt::LeftButton);
  EXPECT_EQ(controllers_.node->bypasserType(), 1);
  EXPECT_TRUE(visible("bypassSitesRow") && visible("bypassRulesRow"));
  EXPECT_EQ(find<QWidget>("bypassSitesRow")->accessibleName(), "0 Websites Selected");

  // Add two websites to the mode-1 list through its page.
  clickRow(find<QWidget>("bypassSitesRow"));
  auto* web = dynamic_cast<AddWebsitePage*>(nav.currentPage());
  ASSERT_NE(web, nullptr);
  clock_.advance(kSettingPageDelay);
  EXPECT_EQ(web->controller().type(), 1);
  for (const QString& site : {QString("a.example"), QString("b.example"), QString("a.example"),
                              QString("   "), QString("c.example,DIRECT")}) {
    QTest::keyClicks(web->field(), site);
    QTest::keyClick(web->field(), Qt::Key_Return);  // Enter adds nothing
    QTest::mouseClick(web->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(web->field()->text().isEmpty());
  }
  EXPECT_EQ(GlobalData::appData().bypassSiteList, (Strings{"b.example", "a.example"}));
  settle();
  auto rows = web->findChildren<QWidget*>("websiteRow");
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->accessibleName(), "b.example");
  shot("settings_websites_en");
  QTest::mouseClick(rows[1]->findChild<QToolButton*>("deleteButton"), Qt::LeftButton);
  settle();
  EXPECT_EQ(GlobalData::appData().bypassSiteList, (Strings{"b.example"}));
  EXPECT_EQ(web->findChildren<QWidget*>("websiteRow").size(), 1);
  nav.pop();
  settle();
  EXPECT_EQ(find<QWidget>("bypassSitesRow")->accessibleName(), "1 Websites Selected");

  // Rules of mode 1: ticks store newest first; the page keeps the table's order.
  clickRow(find<QWidget>("bypassRulesRow"));
  auto* rules = dynamic_cast<AddRulePage*>(nav.currentPage());
  ASSERT_NE(rules, nullptr);
  clock_.advance(kSettingPageDelay);
  QTest::mouseClick(rules->findChild<QWidget*>("rule_youtube")->findChild<QCheckBox*>("tick"),
                    Qt::LeftButton);
  QTest::mouseClick(rules->findChild<QWidget*>("rule_google")->findChild<QCheckBox*>("tick"), Qt::LeftButton);
  EXPECT_EQ(GlobalData::appData().bypassSubList, (Strings{"google", "youtube"}));
  EXPECT_TRUE(rules->findChild<QWidget*>("rule_google")->findChild<QCheckBox*>("tick")->isChecked());
  // The page itself: the website page's toasts would still stand over it for their two seconds.
  ToastHost::instance()->dismissAllToasts();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  shot("settings_rules_en");
  nav.pop();
  settle();
  EXPECT_EQ(find<QWidget>("bypassRulesRow")->accessibleName(), "2 Rules Selected");

  // "Route via VPN" on turns "Direct Connection" off; the mode-1 lists stay.
  QTest::mouseClick(page->routeSwitch(), Qt::LeftButton);
  EXPECT_EQ(controllers_.node->bypasserType(), 2);
  EXPECT_FALSE(page->directSwitch()->isChecked());
  EXPECT_TRUE(visible("routeSitesRow") && !visible("bypassSitesRow"));
  EXPECT_EQ(GlobalData::appData().bypassSubList.size(), 2u);
  // The mode-2 rule page shows the mode-2 ticks (none).
  clickRow(find<QWidget>("routeRulesRow"));
  rules = dynamic_cast<AddRulePage*>(nav.currentPage());
  clock_.advance(kSettingPageDelay);
  EXPECT_FALSE(rules->findChild<QWidget*>("rule_google")->findChild<QCheckBox*>("tick")->isChecked());
  nav.pop();
  QTest::mouseClick(page->routeSwitch(), Qt::LeftButton);
  EXPECT_EQ(controllers_.node->bypasserType(), 0);
  EXPECT_FALSE(visible("routeSitesRow"));
}

TEST_F(SettingPages, ScreenshotsOfEachPageInEnglishGermanArabicAndPersian) {
  GlobalData::appDataForTesting().bypasserType = 1;
  GlobalData::appDataForTesting().bypassSiteList = {"news.example", "b\u00FCcher.example"};
  GlobalData::appDataForTesting().userDevice.appVersionName = "1.4";
  GlobalData::appDataForTesting().userDevice.appVersionCode = 2;
  controllers_.node->setBypasserType(1);
  for (const QString& code : {QString("en"), QString("de"), QString("ar"), QString("fa")}) {
    veltra::test::useLanguage(code);
    window_ = std::make_unique<veltra::test::UiTestWindow>();
    SettingNavigator& nav = open();
    if (!checks_.empty()) checks_.back()->complete(true);
    settle();
    shot("settings_list_" + code);
    navigator_->currentPage()->findChild<QScrollArea*>("settingScroll")->verticalScrollBar()->setValue(10000);
    shot("settings_list_bottom_" + code);
    for (const QString route : {"/language", "/protocol", "/bypasser"}) {
      nav.push(route);
      clock_.advance(kSettingPageDelay);
      shot("settings" + QString(route).replace('/', '_') + "_" + code);
      nav.pop();
    }
    nav.push("/addWebsite", {{"type", 1}});
    clock_.advance(kSettingPageDelay);
    shot("settings_addWebsite_" + code);
    nav.pop();
    nav.push("/addRule", {{"type", 1}});
    clock_.advance(kSettingPageDelay);
    shot("settings_addRule_" + code);
    if (code == "fa") {
      EXPECT_EQ(nav.currentPage()->layoutDirection(), Qt::RightToLeft);
    }
  }
}

// What a user may paste into the two fields of the settings tab: each is refused with a message,
// the field shows what is stored, and nothing is stored or saved.
TEST_F(SettingPages, BadInputInThePortAndWebsiteFieldsChangesNothing) {
  struct Bad {
    const char* name;
    QString text;
    const char* websiteAnswer;
  };
  const std::vector<Bad> cases = {
      {"empty", QString(), "The website cannot be empty."},
      {"10,000 characters", QString(10000, '9'), "The website is too long (at most 253 characters)."},
      {"Unicode blanks", QString("\u2003\u3000\u00A0"), "The website cannot be empty."},
      {"control characters", QString("80\u0001\u001B"),
       "This is not a website address. Enter a name such as example.com."},
      {"emoji and a blank", QString("\U0001F600 80"),
       "This is not a website address. Enter a name such as example.com."},
  };
  GlobalData::appDataForTesting().bypasserType = 1;
  SettingNavigator& nav = open();
  auto* item = find<SettingInputItem>("proxyPortItem");
  ASSERT_NE(item, nullptr);
  auto* other = find<SettingToggleItem>("autoConnectItem");
  clock_.advance(GlobalData::kSaveDelay);
  ASSERT_FALSE(GlobalData::hasPendingSave());
  for (const Bad& c : cases) {
    clearToasts();
    item->field()->setFocus();
    item->field()->setText(c.text);  // as pasted
    other->setFocus();
    settle();
    EXPECT_EQ(item->field()->text(), "20080") << c.name;
    EXPECT_EQ(toasts(), QStringList{"Invalid Port Number,please check (1-65535)"}) << c.name;
  }
  EXPECT_EQ(controllers_.node->proxyPort(), "20080");
  EXPECT_EQ(GlobalData::appData().proxyPort, "20080");
  EXPECT_FALSE(GlobalData::hasPendingSave());

  nav.push("/addWebsite", {{"type", 1}});
  auto* web = dynamic_cast<AddWebsitePage*>(nav.currentPage());
  ASSERT_NE(web, nullptr);
  clock_.advance(kSettingPageDelay);
  for (const Bad& c : cases) {
    clearToasts();
    web->field()->setText(c.text);
    QTest::mouseClick(web->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(toasts(), QStringList{c.websiteAnswer}) << c.name;
    EXPECT_TRUE(web->field()->text().isEmpty()) << c.name;
  }
  settle();
  EXPECT_TRUE(GlobalData::appData().bypassSiteList.empty());
  EXPECT_TRUE(web->findChildren<QWidget*>("websiteRow").isEmpty());
  EXPECT_FALSE(GlobalData::hasPendingSave());
}
