#pragma once

// Password recovery by an e-mailed code: requests the code, counts 60 seconds before another
// may be requested, and sends e-mail, new password and code to the backend.
//
// The countdown is kept here, not read back from a label, so a language change cannot break it,
// and there is one countdown however many answers arrive: while a code request is unanswered
// or the count runs, the code button does nothing.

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

class PasswordRecoveryController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kCountdownStart = 60;
  static constexpr std::chrono::milliseconds kTick{1000};

  struct Deps {
    std::function<QCoro::Task<Json>(Json)> sendCode;  // AppApi::sendCode
    std::function<QCoro::Task<Json>(Json)> forgot;    // AppApi::forgot
    TimerSource* timers = nullptr;                    // the system's when null
  };
  static Deps defaultDeps();

  explicit PasswordRecoveryController(Deps deps, QObject* parent = nullptr);
  ~PasswordRecoveryController() override;

  // The code button.
  void sendCode(const QString& email);
  // The submit button: the three texts go to the backend as they stand. Single-flight: a submit
  // while the request runs sends nothing.
  void updatePwd(const QString& email, const QString& password, const QString& code);
  bool submitRunning() const { return submit_.running(); }

  bool countdownRunning() const { return running_; }
  bool codeRequestPending() const { return codeInFlight_; }
  int countdown() const { return countdown_; }
  // "Send Code" in the current language, or the seconds left.
  QString codeButtonText() const;

 Q_SIGNALS:
  void codeButtonChanged();
  // The new password was set; the page goes back.
  void recovered();

 private:
  QCoro::Task<> requestCode(QString email);
  QCoro::Task<> submit(QString email, QString password, QString code, SingleFlight::Lease lease);
  void startCountdown();
  void tick();

  Deps deps_;
  std::unique_ptr<Timer> timer_;
  int countdown_ = kCountdownStart;
  bool running_ = false;
  bool codeInFlight_ = false;
  SingleFlight submit_;
};

}  // namespace veltra
