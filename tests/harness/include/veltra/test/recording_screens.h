/*
 * Stands in for Screens in controller tests without a window: each request is appended to a public
 * vector or counter, and each answer comes from a public flag the test sets beforehand. Loading
 * counters track shows, closes and how many are still open. Update dialogs are kept as shared
 * records, and the Dismiss each one returns marks its own record as dismissed.
 */
#pragma once

// The screens as the controllers see them, recording what was asked; for tests of controllers
// without a window. Register it with ControllerRegistry::put<Screens>(...).

#include "controller/screens.h"
#include "services/updater/updater_port.h"

#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace veltra::test {

class RecordingScreens : public Screens {
 public:
  // One update dialog as shown: the offer, the action the dialog would run, and whether its
  // Dismiss has been called.
  struct OfferShown {
    UpdateOffer offer;
    std::function<void()> action;
    bool dismissed = false;
  };

  void toast(const QString& text, std::chrono::milliseconds) override { toasts.push_back(text); }
  void showLoading() override {
    ++loadingShown;
    ++loadingOpen;
  }
  void closeLoading() override {
    ++loadingClosed;
    // Never drops below zero: one show and then two closes gives loadingShown 1, loadingClosed 2,
    // loadingOpen 0.
    if (loadingOpen > 0) --loadingOpen;
  }
  void closeAllLoading() override {
    ++loadingClosed;
    // Counts as a single close, however many were open.
    loadingOpen = 0;
  }
  QCoro::Task<> alert(QString title, QString, QString) override {
    alerts.push_back(title);
    co_return;
  }
  QCoro::Task<bool> confirm(QString title, QString message, QString, QString) override {
    // Title and message are joined with " | " so one string checks both.
    confirms.push_back(title + QStringLiteral(" | ") + message);
    co_return confirmAnswer;
  }
  void openPremiumDialog(std::function<void()> upgrade) override {
    ++premiumDialogs;
    premiumUpgrade = std::move(upgrade);
  }
  void openRewardDialog(std::int64_t grantedMs) override { rewards.push_back(grantedMs); }
  Dismiss openUpdateDialog(const UpdateOffer& offer, std::function<void()> action) override {
    updates.push_back(std::make_shared<OfferShown>(OfferShown{offer, std::move(action), false}));
    // A weak pointer, so the returned Dismiss never keeps the record alive; once updates is
    // cleared, calling it does nothing.
    std::weak_ptr<OfferShown> shown = updates.back();
    return [shown] {
      if (auto open = shown.lock()) open->dismissed = true;
    };
  }
  void closeTopRoute() override { ++routesClosed; }
  bool openLink(const QUrl& url) override {
    opened.push_back(url);
    return linksOpen;
  }
  bool copyText(const QString& text) override {
    copied.push_back(text);
    return clipboardTakes;
  }
  QCoro::Task<bool> shareFiles(QStringList files, QRect) override {
    shared.push_back(files);
    co_return shareTakes;
  }
  std::shared_ptr<UpdaterPort> updater() override { return updaterPort; }
  void applyLocale(const QString& languageCode) override { locales.push_back(languageCode); }
  bool setLaunchAtStartup(bool enabled, QString* error) override {
    launchCalls.push_back(enabled);
    if (!launchAccepts) {
      // A refusal leaves launchEnabled as it was.
      if (error != nullptr) *error = QStringLiteral("refused by the test");
      return false;
    }
    launchEnabled = enabled;
    return true;
  }
  bool launchAtStartupEnabled() override { return launchEnabled; }

  // The update dialogs still open.
  int openUpdateDialogs() const {
    int open = 0;
    // Three dialogs shown with one dismissed gives 2.
    for (const auto& offer : updates) open += offer->dismissed ? 0 : 1;
    return open;
  }

  std::vector<QString> toasts;
  int loadingShown = 0;
  int loadingClosed = 0;
  int loadingOpen = 0;
  std::vector<QString> alerts;
  std::vector<QString> confirms;
  // Answer flags like this one are read at each call, so a test can change them between calls.
  bool confirmAnswer = true;
  int premiumDialogs = 0;
  std::function<void()> premiumUpgrade;
  std::vector<std::int64_t> rewards;
  std::vector<std::shared_ptr<OfferShown>> updates;
  int routesClosed = 0;
  std::vector<QUrl> opened;
  bool linksOpen = true;
  std::vector<QString> copied;
  bool clipboardTakes = true;
  std::vector<QStringList> shared;
  bool shareTakes = true;
  // Null until a test sets it; updater() returns it unchanged.
  std::shared_ptr<UpdaterPort> updaterPort;
  std::vector<QString> locales;
  std::vector<bool> launchCalls;
  bool launchAccepts = true;
  bool launchEnabled = false;
};

}  // namespace veltra::test
