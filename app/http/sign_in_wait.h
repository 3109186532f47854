#pragma once

// Requests that act for the account wait while a sign-in that is to give the first token runs:
// sent without one, the backend refuses them (401) and they end as failures in the log.
//
// The count of running sign-ins belongs to the backend client (AppHttp) and ends with it; a hold
// taken before its end holds nothing after it.

#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

namespace veltra {

class SignInWait : public QObject {
  Q_OBJECT

 public:
  // Held while a sign-in request runs; released when it is destroyed.
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void release();

   private:
    QPointer<SignInWait> wait_;  // the count this hold added to
  };

  SignInWait() = default;

  static Hold hold();
  static bool isHeld();
  // Completes at once when a token is present or no sign-in runs, else when the last one ends.
  // Fails with ApiError (the text of a time-out) when that takes longer than a whole request of
  // the backend client may.
  static QCoro::Task<> passed();

 Q_SIGNALS:
  void released();

 private:
  int count_ = 0;
};

}  // namespace veltra
