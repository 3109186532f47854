#include "ui/widget_screens.h"

#include "common/app_logger.h"
#include "services/updater/feed_updater.h"
#include "ui/dialog/dialog_host.h"
#include "ui/dialog/premium_dialog.h"
#include "ui/dialog/reward_dialog.h"
#include "ui/ports/clipboard_port.h"
#include "ui/ports/launch_at_startup_port.h"
#include "ui/ports/link_opener.h"
#include "ui/ports/ports.h"
#include "ui/ports/share_port.h"
#include "ui/ui_locale.h"
#include "ui/widgets/toast_host.h"
#include "utils/update_dialog/update_dialog.h"

namespace veltra {

WidgetScreens::WidgetScreens() = default;
WidgetScreens::~WidgetScreens() = default;

void WidgetScreens::toast(const QString& text, std::chrono::milliseconds duration) {
  Toast::show(text, duration);
}
void WidgetScreens::showLoading() { Toast::showLoading(); }
void WidgetScreens::closeLoading() { Toast::closeLoading(); }
void WidgetScreens::closeAllLoading() { Toast::dismissAllLoading(); }

QCoro::Task<> WidgetScreens::alert(QString title, QString message, QString okLabel) {
  auto shown = DialogHost::plainAlert(std::move(title), std::move(message), std::move(okLabel));
  co_await std::move(shown);
}

QCoro::Task<bool> WidgetScreens::confirm(QString title, QString message, QString okLabel,
                                         QString cancelLabel) {
  auto shown = DialogHost::confirmAlert(std::move(title), std::move(message), std::move(okLabel),
                                        std::move(cancelLabel));
  const bool ok = co_await std::move(shown);
  co_return ok;
}

void WidgetScreens::openPremiumDialog(std::function<void()> upgrade) {
  PremiumDialog::open(std::move(upgrade));
}

void WidgetScreens::openRewardDialog(std::int64_t grantedMs) { RewardDialog::open(grantedMs); }

Screens::Dismiss WidgetScreens::openUpdateDialog(const UpdateOffer& offer, std::function<void()> action) {
  std::shared_ptr<UpdateDialog> dialog = UpdateDialog::showUpdate(
      nullptr, offer.force, std::move(action), offer.title, offer.topImage, offer.buttonText, offer.content);
  if (!dialog || !dialog->isShowing()) return {};
  return [dialog] { dialog->dismiss(); };
}

void WidgetScreens::closeTopRoute() {
  // The routes above the pages are the dialogs; one that refuses a back action stays.
  DialogHost* host = DialogHost::instance();
  if (host == nullptr || host->topRoute() == nullptr || host->topRoute()->options().refusePop) return;
  host->closeTop();
}

bool WidgetScreens::openLink(const QUrl& url) {
  // Made at first use and owned by the ports: the pages it hands the browser outlive the call.
  if (!Ports::has<LinkOpener>()) Ports::set<LinkOpener>(LinkOpener::system());
  return Ports::get<LinkOpener>().openUrl(url);
}

bool WidgetScreens::copyText(const QString& text) {
  // Without a clipboard of its own registered the system's serves.
  if (!Ports::has<ClipboardPort>()) return ClipboardPort::system()->setText(text);
  return Ports::get<ClipboardPort>().setText(text);
}

QCoro::Task<bool> WidgetScreens::shareFiles(QStringList files, QRect anchor) {
  // Without a share port of its own registered the platform's opens the files' folder.
  const std::shared_ptr<SharePort> fallback = Ports::has<SharePort>() ? nullptr : SharePort::system();
  SharePort& port = fallback ? *fallback : Ports::get<SharePort>();
  auto task = port.shareFiles(std::move(files), anchor);
  const bool shared = co_await std::move(task);
  co_return shared;
}

std::shared_ptr<UpdaterPort> WidgetScreens::updater() {
  if (!Ports::has<UpdaterPort>()) {
    // Made at first use and owned by the ports, like every other platform facility.
    FeedUpdater::Options options = FeedUpdater::defaultOptions();
    options.report = [](const QString& text) { Toast::show(text, std::chrono::milliseconds(4000)); };
    Ports::set<UpdaterPort>(std::make_shared<FeedUpdater>(options));
  }
  // The port registry owns it; this handle does not.
  return std::shared_ptr<UpdaterPort>(std::shared_ptr<void>(), &Ports::get<UpdaterPort>());
}

void WidgetScreens::applyLocale(const QString& languageCode) { applyUiLocale(languageCode); }

bool WidgetScreens::setLaunchAtStartup(bool enabled, QString* error) {
  const std::shared_ptr<LaunchAtStartupPort> port = LaunchAtStartupPort::shared();
  return enabled ? port->enable(error) : port->disable(error);
}

bool WidgetScreens::launchAtStartupEnabled() { return LaunchAtStartupPort::shared()->isEnabled(); }

}  // namespace veltra
