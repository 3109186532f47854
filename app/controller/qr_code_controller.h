#pragma once

// The QR-code sign-in: fetches a login code, shows it (url), and polls the backend every two
// seconds until someone confirms the code with the phone app, then signs in with its token.
//
// An answer counts only for the code on screen: one for a code that a newer one replaced changes
// nothing. It names a user only with a positive integer userId, and never for an expired code.
//
// Choices where the behaviour was left open: an answer saying the code has expired stops the
// poll and marks the code expired (the page offers "Refresh" for a new one); after the first
// answer that names a user every later answer is ignored; the poll pauses while the page is
// hidden; an answer already on its way when the controller goes is still honoured once.

#include "common/operation.h"
#include "model/json_read.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace veltra {

class Timer;
class TimerSource;

class QrCodeController : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kPollInterval{2000};
  static inline const QString kErrorMarker = QStringLiteral("error");

  struct Deps {
    std::function<QCoro::Task<Json>()> fetchCode;      // AppApi::getLoginQrCode
    std::function<QCoro::Task<Json>(Json)> checkCode;  // AppApi::checkLoginQrCode
    std::function<void(const QString&)> signIn;        // UserController::loginQrCode
    TimerSource* timers = nullptr;                     // the system's when null
  };

  // The backend operations and the account controller of the application.
  static Deps defaultDeps();

  explicit QrCodeController(Deps deps, QObject* parent = nullptr);
  ~QrCodeController() override;

  // Fetches a new code and, on success, starts the poll. A fetch started later wins.
  void getData();
  // (Re)starts the poll with the current checkToken.
  void getCheckToken();
  // Stops the poll (leaving the registry, hiding the page).
  void onClose();
  // Pauses the poll while the page is hidden; resume() restarts it where one should run.
  void pause();
  void resume();

  // Empty while fetching, "error" after a failed fetch, else the code's content.
  const QString& url() const { return url_; }
  const QString& checkToken() const { return checkToken_; }
  bool expired() const { return expired_; }
  bool confirmed() const { return shared_->confirmed; }
  bool polling() const;

 Q_SIGNALS:
  void urlChanged();
  void expiredChanged();
  // Someone confirmed the code; the sign-in with its token has started.
  void confirmedChanged();

 private:
  struct Shared {
    bool confirmed = false;
  };
  QCoro::Task<> fetch(Generation::Ticket request);
  QCoro::Task<> poll(QString token, Generation::Ticket code);
  // The one place that tells an answer for the code on screen from a stale one.
  static bool isCodeOnScreen(const Generation::Ticket& code) { return code.current(); }
  void setUrl(const QString& url);
  void stopPoll();

  Deps deps_;
  QString checkToken_;
  QString url_;
  bool expired_ = false;
  bool paused_ = false;
  std::unique_ptr<Timer> pollTimer_;
  Generation fetches_;  // a ticket per request for a code
  Generation codes_;    // a ticket per code shown
  Generation::Ticket codeOnScreen_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace veltra
