#pragma once

// What the controllers ask of the screens: toasts, the loading indicator, alerts, the dialogs
// they open, links, and the few platform facilities that the screens hold (clipboard, share,
// updater, launch at start-up, the interface's language). The interface implements it
// (WidgetScreens); tests put a fake in. Controllers reach the screens only through this, so
// nothing in controller/ depends on the interface's own code.

#include <QCoro/QCoroTask>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace veltra {

class UpdaterPort;

// The update dialog as the update check fills it.
struct UpdateOffer {
  bool force = false;
  QString title;
  QString topImage;  // a resource path
  QString buttonText;
  QString content;
};

class Screens {
 public:
  static constexpr std::chrono::milliseconds kToastDuration{2000};
  // Closes the dialog it belongs to when that is still open; nothing otherwise.
  using Dismiss = std::function<void()>;

  virtual ~Screens() = default;

  // ---- toasts and the loading indicator (counted: each show wants one close)
  virtual void toast(const QString& text, std::chrono::milliseconds duration = kToastDuration) = 0;
  virtual void showLoading() = 0;
  virtual void closeLoading() = 0;
  virtual void closeAllLoading() = 0;

  // ---- alerts: the OK/Cancel one completes with true for OK
  virtual QCoro::Task<> alert(QString title, QString message, QString okLabel) = 0;
  virtual QCoro::Task<bool> confirm(QString title, QString message, QString okLabel, QString cancelLabel) = 0;

  // ---- dialogs
  // The premium offer; `upgrade` opens the purchase page.
  virtual void openPremiumDialog(std::function<void()> upgrade) = 0;
  // The free-time reward of `grantedMs`.
  virtual void openRewardDialog(std::int64_t grantedMs) = 0;
  // The update offer; its button runs `action`. An empty Dismiss when no dialog could open.
  virtual Dismiss openUpdateDialog(const UpdateOffer& offer, std::function<void()> action) = 0;
  // Goes back one route above the pages, unless the top one refuses back actions.
  virtual void closeTopRoute() = 0;

  // ---- a link in the user's browser: false when it could not be opened
  virtual bool openLink(const QUrl& url) = 0;

  // ---- platform facilities held by the screens
  // The registered clipboard and share ports, else the system's own.
  virtual bool copyText(const QString& text) = 0;
  // Offers saved files for sharing; false when no share facility took them.
  virtual QCoro::Task<bool> shareFiles(QStringList files, QRect anchor) = 0;
  virtual std::shared_ptr<UpdaterPort> updater() = 0;
  // Switches the interface's texts, layout direction and formats to a language code.
  virtual void applyLocale(const QString& languageCode) = 0;
  // False with a reason when the system refused.
  virtual bool setLaunchAtStartup(bool enabled, QString* error) = 0;
  virtual bool launchAtStartupEnabled() = 0;

  // The screens registered in the controller registry; while none are, a stand-in that only
  // logs what was asked (so a controller used before the window exists cannot fail).
  static Screens& of();
};

}  // namespace veltra
