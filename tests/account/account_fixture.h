#pragma once

// The account controller against the local backend over real HTTPS, with its screen hooks,
// clock, device readers and delays replaced by recording ones.

#include "http_fixture.h"

#include "controller/user_controller.h"
#include "http/app_api.h"
#include "ui/ports/updater_port.h"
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
  std::vector<UpdateModel> updates;
  std::vector<std::function<void()>> updateActions;
  int dismissed = 0;
  std::vector<QString> questions;  // the messages of the OK/Cancel alerts
  bool confirmAnswer = true;
};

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
    UserController::UiHooks hooks;
    hooks.toast = [this](const QString& t) { ui_.toasts.push_back(t); };
    hooks.showLoading = [this] { ++ui_.loadingShown; };
    hooks.closeAllLoading = [this] { ++ui_.loadingClosed; };
    hooks.toPage = [this](const QString& key) { ui_.pages.push_back(key); };
    hooks.refreshNodes = [this] { ++ui_.nodeRefreshes; };
    hooks.restartMainPage = [this] { ++ui_.mainPageRestarts; };
    hooks.openUrl = [this](const QUrl& u) {
      ui_.opened.push_back(u);
      return true;
    };
    hooks.showReward = [this](std::int64_t ms) { ui_.rewards.push_back(ms); };
    hooks.confirm = [this](QString, QString message, QString, QString) -> QCoro::Task<bool> {
      ui_.questions.push_back(message);
      co_return ui_.confirmAnswer;
    };
    hooks.showUpdate = [this](const UpdateModel& m, std::function<void()> action) {
      ui_.updates.push_back(m);
      ui_.updateActions.push_back(std::move(action));
      return std::function<void()>([this] { ++ui_.dismissed; });
    };
    hooks.updater = [this] { return std::static_pointer_cast<UpdaterPort>(updater_); };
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
    GlobalData::appData().userDevice.uuid = "MID-1";
    GlobalData::appData().userDevice.deviceName = "DESK-7";
    GlobalData::appData().userDevice.osType = "Windows";
    controller_->loginGuest();
    ASSERT_TRUE(spinUntil([&] { return GlobalData::appData().isSignedIn() && !controller_->sessionInFlight() &&
                                       backend_->count("/v1/user/user_session") > 0; }));
    settle();
  }

  // A controller for the screens in place of the fixture's one in the registry: the real screen
  // hooks, except that links and page changes are recorded (adjust changes more of them).
  template <typename Controller>
  std::shared_ptr<Controller> putScreenController(const std::function<void(UserController::UiHooks&)>& adjust = {}) {
    auto screen = std::make_shared<Controller>();
    UserController::UiHooks hooks = UserController::defaultHooks();
    hooks.openUrl = [this](const QUrl& u) {
      ui_.opened.push_back(u);
      return true;
    };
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
