#pragma once

// The account controller: for now the part the backend client needs, the guest sign-in after
// an HTTP 401.

#include "model/account_extras.h"
#include "model/message_data.h"

#include <QObject>

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace veltra {

class UserController : public QObject {
  Q_OBJECT

 public:
  ~UserController() override = default;

  // Starts the work and returns at once; never fails to its caller. Signed in: refreshes the
  // account and the messages. Otherwise signs in as a guest with this device, stores the token
  // and refreshes the account, the messages and the free-time grant. At most one guest sign-in
  // runs at a time; calls while one runs are dropped.
  virtual void loginGuest();

  bool guestSignInRunning() const { return guestSignInRunning_; }
  const std::vector<MessageItem>& messages() const { return messages_; }
  const std::optional<FreeTime>& freeTime() const { return freeTime_; }

 protected:
  virtual QCoro::Task<> _refreshAccount();
  virtual QCoro::Task<> _refreshMessages();
  virtual QCoro::Task<> _refreshFreeTime();

 private:
  QCoro::Task<> _signInAsGuest();
  QCoro::Task<> _refreshSignedIn();

  bool guestSignInRunning_ = false;
  std::vector<MessageItem> messages_;
  std::optional<FreeTime> freeTime_;
};

}  // namespace veltra
