// The account controller's refreshes of the account and its sign-in sessions, and kicking a
// device out.

#include "controller/user_controller.h"
#include "controller/user_controller_support.h"

#include "common/global_data.h"
#include "http/app_api.h"

namespace veltra {

using namespace account_support;

namespace {

std::optional<QString> apiText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.text();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void UserController::getData() {
  getUserInfo();
  getMessage();
}

void UserController::getUserInfo() {
  if (!_isLoggedIn()) return;
  startDetached(_userInfo(accountRefresh_.next()), QStringLiteral("getUserInfo failed"));
}

QCoro::Task<> UserController::_userInfo(Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  try {
    UserData user = co_await AppApi::getUserInfo();
    if (!self) co_return;
    // Asked with a token no longer in use (signed out meanwhile), or older than what is shown.
    if (!ticket.claim()) {
      logStale("account");
      co_return;
    }
    setUserData(std::move(user));
    getUserSession();
  } catch (...) {
    AppLogger::error(QStringLiteral("getUserInfo failed"), describeException(std::current_exception()));
  }
}

void UserController::getUserSession(bool force) {
  const auto now = clock_();
  if (sessionInFlight_) {
    // A forced refresh must not be answered by a request that started before the change.
    if (force) sessionAgain_ = true;
    return;
  }
  if (!force && lastSessionFetch_ && now - *lastSessionFetch_ < kSessionSpacing) return;
  lastSessionFetch_ = now;
  sessionInFlight_ = true;
  startDetached(_userSession(sessionRefresh_.next()), QStringLiteral("getUserSession failed"));
}

QCoro::Task<> UserController::_userSession(Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  try {
    UserSession session = co_await AppApi::getUserSession();
    if (!self) co_return;
    if (ticket.claim()) {
      setUserSession(std::move(session));
    } else {
      logStale("sessions");
    }
  } catch (...) {
    AppLogger::error(QStringLiteral("getUserSession failed"), describeException(std::current_exception()));
  }
  if (!self) co_return;
  sessionInFlight_ = false;
  if (sessionAgain_) {
    sessionAgain_ = false;
    getUserSession(true);
  }
}

bool UserController::isLocalSession(const UserSessionItem& session, const UserData& account) {
  return session.device && session.device->eid && account.eid && *session.device->eid == *account.eid;
}

void UserController::kickOut(const UserSessionItem& session) {
  if (!session.device || !session.device->eid) {
    AppLogger::warn(QStringLiteral("kickOut refused: the session has no device id"));
    return;
  }
  startDetached(_kickOut(*session.device->eid), QStringLiteral("kickOut failed"));
}

QCoro::Task<> UserController::_kickOut(std::int64_t eid) {
  QPointer<UserController> self(this);
  try {
    Json body = Json{{"eid", eid}};
    const Json answer = co_await AppApi::kickOut(std::move(body));
    if (!self) co_return;
    // The list must show the kick at once, even inside the spacing.
    getUserSession(true);
  } catch (...) {
    const auto text = apiText(std::current_exception());
    if (text) screens().toast(*text);
    AppLogger::error(QStringLiteral("kickOut failed"), describeException(std::current_exception()));
  }
}

}  // namespace veltra
