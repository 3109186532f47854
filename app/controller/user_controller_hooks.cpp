#include "controller/user_controller.h"

#include "common/app_logger.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "services/updater/feed_updater.h"
#include "ui/dialog/reward_dialog.h"
#include "ui/ports/link_opener.h"
#include "ui/ports/ports.h"
#include "ui/widgets/toast_host.h"

namespace veltra {

// Where the account controller reaches the screens and the other controllers.
UserController::UiHooks UserController::defaultHooks() {
  UiHooks hooks;
  hooks.toast = [](const QString& text) { Toast::show(text); };
  hooks.showLoading = [] { Toast::showLoading(); };
  hooks.closeAllLoading = [] { Toast::dismissAllLoading(); };
  hooks.toPage = [](const QString& key) {
    if (ControllerRegistry::has<CommonController>()) ControllerRegistry::find<CommonController>().toPage(key);
  };
  hooks.openUrl = [](const QUrl& url) {
    if (Ports::has<LinkOpener>()) return Ports::get<LinkOpener>().openUrl(url);
    return LinkOpener::system()->openUrl(url);
  };
  hooks.showReward = [](std::int64_t ms) { RewardDialog::open(ms); };
  hooks.updater = []() -> std::shared_ptr<UpdaterPort> {
    if (Ports::has<UpdaterPort>()) {
      // The registry owns it for the whole run.
      return std::shared_ptr<UpdaterPort>(std::shared_ptr<void>(), &Ports::get<UpdaterPort>());
    }
    static const std::shared_ptr<UpdaterPort> fallback = [] {
      FeedUpdater::Options options = FeedUpdater::defaultOptions();
      options.report = [](const QString& text) { Toast::show(text, std::chrono::milliseconds(4000)); };
      return std::make_shared<FeedUpdater>(options);
    }();
    return fallback;
  };
  return hooks;
}

}  // namespace veltra
