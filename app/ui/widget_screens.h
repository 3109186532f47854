#pragma once

// The screens as the controllers ask for them: the toast layer, the dialog layer and the
// platform ports of the window. The application root registers one; it holds nothing itself.

#include "controller/screens.h"

namespace veltra {

class WidgetScreens final : public Screens {
 public:
  WidgetScreens();
  ~WidgetScreens() override;

  void toast(const QString& text, std::chrono::milliseconds duration) override;
  void showLoading() override;
  void closeLoading() override;
  void closeAllLoading() override;
  QCoro::Task<> alert(QString title, QString message, QString okLabel) override;
  QCoro::Task<bool> confirm(QString title, QString message, QString okLabel, QString cancelLabel) override;
  void openPremiumDialog(std::function<void()> upgrade) override;
  void openRewardDialog(std::int64_t grantedMs) override;
  Dismiss openUpdateDialog(const UpdateOffer& offer, std::function<void()> action) override;
  void closeTopRoute() override;
  bool openLink(const QUrl& url) override;
  bool copyText(const QString& text) override;
  QCoro::Task<bool> shareFiles(QStringList files, QRect anchor) override;
  std::shared_ptr<UpdaterPort> updater() override;
  void applyLocale(const QString& languageCode) override;
  bool setLaunchAtStartup(bool enabled, QString* error) override;
  bool launchAtStartupEnabled() override;
};

}  // namespace veltra
