#pragma once

// The account controller against the local backend over real HTTPS, with its screen hooks,
// clock, device readers and delays replaced by recording ones.

#include "http_fixture.h"

#include "bean/events.h"
#include "common/global_data.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "controller/screens.h"
#include "controller/user_controller.h"
#include "http/app_api.h"
#include "services/updater/updater_port.h"
#include "ui/widget_screens.h"
#include "veltra/platform/device_info.h"

#include <QTimer>
#include <QCoro/QCoroTimer>

#include <memory>
#include <vector>

namespace veltra::test {

// Records the updater's calls in order.
class RecordingUpdater : public UpdaterPort {
 public:
  QCoro::Task<> setFeedUrl(QUrl url) override {
    calls.push_back(QStringLiteral("setFeedUrl ") + url.toString());
    co_return;
  }
  QCoro::Task<> checkForUpdates() override {
    calls.push_back(QStringLiteral("checkForUpdates"));
    co_return;
  }
  std::vector<QString> calls;
};

struct UiRecord {
  std::vector<QString> toasts;
  int loadingShown = 0;
  int loadingClosed = 0;
  std::vector<QString> pages;
  int nodeRefreshes = 0;
  int mainPageRestarts = 0;
  std::vector<QUrl> opened;
  std::vector<std::int64_t> rewards;
  std::vector<UpdateOffer> updates;
  std::vector<std::function<void()>> updateActions;
  int dismissed = 0;
  bool linksOpen = true;           // what the system answers to a link
  std::vector<QString> questions;  // the messages of the OK/Cancel alerts
  bool confirmAnswer = true;       // the answer to them without real screens
};

// The screens as the account controller sees them: what it asks is recorded in a UiRecord.
// With `real` given, everything but links goes to the window's own layers.
class UiRecordScreens : public Screens {
 public:
  explicit UiRecordScreens(UiRecord* record, std::shared_ptr<Screens> real = nullptr)
      : record_(record), real_(std::move(real)) {}

  void toast(const QString& text, std::chrono::milliseconds duration) override {
    record_->toasts.push_back(text);
    if (real_) real_->toast(text, duration);
  }
  void showLoading() override {
    ++record_->loadingShown;
    if (real_) real_->showLoading();
  }
  void closeLoading() override {
    ++record_->loadingClosed;
    if (real_) real_->closeLoading();
  }
  void closeAllLoading() override {
    ++record_->loadingClosed;
    if (real_) real_->closeAllLoading();
  }
  QCoro::Task<> alert(QString title, QString message, QString ok) override {
    if (real_) {
      auto shown = real_->alert(title, message, ok);
      co_await std::move(shown);
    }
  }
  QCoro::Task<bool> confirm(QString title, QString message, QString ok, QString cancel) override {
    record_->questions.push_back(message);
    bool answer = record_->confirmAnswer;
    if (real_) {
      auto shown = real_->confirm(title, message, ok, cancel);
      answer = co_await std::move(shown);
    }
    co_return answer;
  }
  void openPremiumDialog(std::function<void()> upgrade) override {
    if (real_) real_->openPremiumDialog(std::move(upgrade));
  }
  void openRewardDialog(std::int64_t ms) override {
    record_->rewards.push_back(ms);
    if (real_ && realOffers_) real_->openRewardDialog(ms);
  }
  Dismiss openUpdateDialog(const UpdateOffer& offer, std::function<void()> action) override {
    record_->updates.push_back(offer);
    record_->updateActions.push_back(action);
    Dismiss realDismiss =
        real_ && realOffers_ ? real_->openUpdateDialog(offer, std::move(action)) : Dismiss();
    UiRecord* record = record_;
    return [record, realDismiss] {
      ++record->dismissed;
      if (realDismiss) realDismiss();
    };
  }
  void closeTopRoute() override {
    if (real_) real_->closeTopRoute();
  }
  bool openLink(const QUrl& url) override {
    record_->opened.push_back(url);
    return record_->linksOpen;
  }
  bool copyText(const QString& text) override { return real_ && real_->copyText(text); }
  QCoro::Task<bool> shareFiles(QStringList, QRect) override { co_return false; }
  std::shared_ptr<UpdaterPort> updater() override { return updater_; }
  void applyLocale(const QString& code) override {
    if (real_) real_->applyLocale(code);
  }
  bool setLaunchAtStartup(bool, QString*) override { return true; }
  bool launchAtStartupEnabled() override { return false; }

  std::shared_ptr<UpdaterPort> updater_;
  bool realOffers_ = true;  // the reward and update dialogs reach the real screens too

 private:
  UiRecord* record_;
  std::shared_ptr<Screens> real_;
};

// The account controller's calls as the application wires them, to whichever common and node
// controllers a test has registered at the time of the call.
inline UserController::UiHooks registeredControllerHooks() {
  UserController::UiHooks hooks;
  hooks.toPage = [](const QString& key) {
    if (ControllerRegistry::has<CommonController>()) ControllerRegistry::find<CommonController>().toPage(key);
  };
  hooks.refreshNodes = [] {
    if (ControllerRegistry::has<NodeController>()) ControllerRegistry::find<NodeController>().getData();
  };
  hooks.restartMainPage = [] { GlobalData::eventBus().fire(MainPageRestart{}); };
  return hooks;
}

class AccountTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The geo-IP services are the local backend's own.
    AppSettings settings = AppSettings::current();
    settings.geoIpDetailBase = origin_;
    settings.geoIpGeoBase = origin_;
    settings.geoIpQueryBase = backend_->addHttpOrigin().toString();
    AppSettings::set(settings);
    IpUtils::setTimeoutForTesting(std::chrono::seconds(10));
    controller_ = std::make_shared<UserController>();
    ControllerRegistry::put<UserController>(controller_);
    updater_ = std::make_shared<RecordingUpdater>();
    useScreens(nullptr);
    UserController::UiHooks hooks;
    hooks.toPage = [this](const QString& key) { ui_.pages.push_back(key); };
    hooks.refreshNodes = [this] { ++ui_.nodeRefreshes; };
    hooks.restartMainPage = [this] { ++ui_.mainPageRestarts; };
    controller_->setHooksForTesting(hooks);
    controller_->setMonotonicClockForTesting([this] { return monotonicNow_; });
    controller_->setDelayForTesting([](std::chrono::milliseconds) -> QCoro::Task<> {
      QTimer timer;
      timer.setSingleShot(true);
      timer.start(0);
      co_await timer;
    });
    controller_->setDeviceReaderForTesting([this] { return deviceInfo_; });
    controller_->setPackageReaderForTesting([] { return platform::PackageInfo{"2.5.1+317", "veltra.exe"}; });
    controller_->setSystemLocaleForTesting([] { return QLocale(QStringLiteral("de_DE")); });
  }

  void TearDown() override {
    ControllerRegistry::clear();
    controller_.reset();
    spinFor(std::chrono::milliseconds(20));
    BackendTest::TearDown();
  }

  // Signs in on the backend as a guest of this device and waits for the follow-up refreshes.
  void signInAsGuest() {
    GlobalData::appDataForTesting().userDevice.uuid = "MID-1";
    GlobalData::appDataForTesting().userDevice.deviceName = "DESK-7";
    GlobalData::appDataForTesting().userDevice.osType = "Windows";
    controller_->loginGuest();
    ASSERT_TRUE(spinUntil([&] {
      return GlobalData::appData().isSignedIn() && !controller_->sessionInFlight() &&
             backend_->count("/v1/user/user_session") > 0;
    }));
    settle();
  }

  // What the controllers ask of the screens is recorded in ui_; with `real`, it also reaches them.
  void useScreens(std::shared_ptr<Screens> real, bool realOffers = true) {
    auto screens = std::make_shared<UiRecordScreens>(&ui_, std::move(real));
    screens->updater_ = updater_;
    screens->realOffers_ = realOffers;
    ControllerRegistry::put<Screens>(std::static_pointer_cast<Screens>(screens));
  }

  // A controller for the screens in place of the fixture's one in the registry: the real screens,
  // except that links and page changes are recorded (adjust changes the controller's hooks).
  template <typename Controller>
  std::shared_ptr<Controller> putScreenController(
      const std::function<void(UserController::UiHooks&)>& adjust = {}, bool realOffers = true) {
    useScreens(std::make_shared<WidgetScreens>(), realOffers);
    auto screen = std::make_shared<Controller>();
    UserController::UiHooks hooks = registeredControllerHooks();
    hooks.toPage = [this](const QString& key) { ui_.pages.push_back(key); };
    if (adjust) adjust(hooks);
    screen->setHooksForTesting(hooks);
    screen->setMonotonicClockForTesting([this] { return monotonicNow_; });
    ControllerRegistry::put<UserController>(std::static_pointer_cast<UserController>(screen));
    return screen;
  }

  // Lets requests that are under way finish.
  void settle() { spinFor(std::chrono::milliseconds(150)); }

  void advance(std::chrono::milliseconds by) { monotonicNow_ += by; }

  std::shared_ptr<UserController> controller_;
  std::shared_ptr<RecordingUpdater> updater_;
  UiRecord ui_;
  platform::DeviceInfo deviceInfo_{"DESK-7", "Windows 11 Pro", "23H2", "MID-1"};
  std::chrono::steady_clock::time_point monotonicNow_{std::chrono::hours(1000)};
};

}  // namespace veltra::test
