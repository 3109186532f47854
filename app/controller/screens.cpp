/*
 * Supplies the Screens object that controllers use for toasts, dialogs and platform actions. of()
 * consults ControllerRegistry on every call, so the registered Screens is used as soon as it
 * exists. Until then, a single LoggingScreens held for the life of the program logs each request
 * and gives the negative answer.
 */
#include "controller/screens.h"

#include "common/app_logger.h"
#include "controller/controller_registry.h"

namespace veltra {

namespace {

// Before the window exists (or in a program without one) nothing can be shown: what was asked
// is logged, the alerts answer as a tap outside would, and no facility takes anything.
class LoggingScreens final : public Screens {
 public:
  void toast(const QString& text, std::chrono::milliseconds) override {
    note(QStringLiteral("toast: ") + text);
  }
  void showLoading() override {}
  void closeLoading() override {}
  void closeAllLoading() override {}
  QCoro::Task<> alert(QString title, QString, QString) override {
    note(QStringLiteral("alert: ") + title);
    co_return;
  }
  QCoro::Task<bool> confirm(QString title, QString, QString, QString) override {
    note(QStringLiteral("confirm: ") + title);
    // false reads as the user declining, so callers take the cautious branch.
    co_return false;
  }
  void openPremiumDialog(std::function<void()>) override { note(QStringLiteral("premium dialog")); }
  void openRewardDialog(std::int64_t) override { note(QStringLiteral("reward dialog")); }
  Dismiss openUpdateDialog(const UpdateOffer& offer, std::function<void()>) override {
    note(QStringLiteral("update dialog: ") + offer.title);
    // An empty Dismiss: there is no dialog to close.
    return {};
  }
  void closeTopRoute() override {}
  bool openLink(const QUrl&) override {
    note(QStringLiteral("link"));
    return false;
  }
  bool copyText(const QString&) override { return false; }
  QCoro::Task<bool> shareFiles(QStringList, QRect) override { co_return false; }
  std::shared_ptr<UpdaterPort> updater() override { return nullptr; }
  void applyLocale(const QString&) override {}
  bool setLaunchAtStartup(bool, QString* error) override {
    // The reason is written only when the caller passed somewhere to put it.
    if (error != nullptr) *error = QStringLiteral("no screens");
    return false;
  }
  bool launchAtStartupEnabled() override { return false; }

 private:
  static void note(const QString& what) {
    // Text is cut to 120 characters so that a long toast or title cannot flood the log.
    AppLogger::ui(QStringLiteral("no screens to show it: ") + what.left(120), AppLogLevel::warn);
  }
};

}  // namespace

Screens& Screens::of() {
  // No caching: a Screens registered or removed later changes what the next call returns.
  if (ControllerRegistry::has<Screens>()) return ControllerRegistry::find<Screens>();
  // Constructed on the first fallback and reused by every later one.
  static LoggingScreens standIn;
  return standIn;
}

}  // namespace veltra
