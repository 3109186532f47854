/*
 * Builds the default UiHooks, the callbacks through which the account controller reaches toasts,
 * dialogs, other controllers, the event bus, link opening and the updater. Each hook looks up its
 * target only when it is called, so a controller registered later is still reached. When
 * CommonController or NodeController is not registered, toPage or refreshNodes does nothing.
 */
#include "controller/user_controller.h"

#include "bean/events.h"
#include "common/app_logger.h"
#include "common/global_data.h"
#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "generated/l10n.h"
#include "ui/dialog/dialog_host.h"
#include "utils/update_dialog/update_dialog.h"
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
  hooks.restartMainPage = [] { GlobalData::eventBus().fire(MainPageRestart{}); };
  hooks.refreshNodes = [] {
    if (ControllerRegistry::has<NodeController>()) ControllerRegistry::find<NodeController>().getData();
  };
  // Missing version and content become empty text, and isForce defaults to false. The result
  // closes this dialog, or is an empty function when showUpdate gave no dialog.
  hooks.showUpdate = [](const UpdateModel& answer, std::function<void()> action) -> std::function<void()> {
    const S s = S::of();
    const QString title = s.newVersionAvailable() + QStringLiteral(" v") +
                          QString::fromStdString(answer.newAppVersion.value_or(""));
    std::shared_ptr<UpdateDialog> dialog = UpdateDialog::showUpdate(
        nullptr, answer.isForce.value_or(false), std::move(action), title,
        QStringLiteral("assets/images/update_bg_app_top.png"), s.update(),
        QString::fromStdString(answer.updateContent.value_or("")));
    if (!dialog) return {};
    dialog->show();  // already showing: nothing more opens
    return [dialog] { dialog->dismiss(); };
  };
  hooks.openUrl = [](const QUrl& url) {
    // A registered LinkOpener takes precedence; otherwise the system opener is used, and either
    // answer is returned.
    if (Ports::has<LinkOpener>()) return Ports::get<LinkOpener>().openUrl(url);
    return LinkOpener::system()->openUrl(url);
  };
  hooks.showReward = [](std::int64_t ms) { RewardDialog::open(ms); };
  hooks.confirm = [](QString title, QString message, QString ok, QString cancel) {
    return DialogHost::confirmAlert(std::move(title), std::move(message), std::move(ok), std::move(cancel));
  };
  hooks.updater = []() -> std::shared_ptr<UpdaterPort> {
    if (Ports::has<UpdaterPort>()) {
      // The registry owns it for the whole run.
      return std::shared_ptr<UpdaterPort>(std::shared_ptr<void>(), &Ports::get<UpdaterPort>());
    }
    // Built once, on the first call without a registered updater, and shared by every later call;
    // its reports show as 4-second toasts.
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
