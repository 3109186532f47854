#include "controller/user_controller.h"

#include "common/app_logger.h"
#include "common/global_data.h"
#include "http/app_api.h"

#include <QPointer>

#include <algorithm>

namespace veltra {

namespace {
QString describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}
}  // namespace

void UserController::loginGuest() {
  if (GlobalData::appData().isSignedIn()) {
    [[maybe_unused]] auto refresh = _refreshSignedIn();
    return;
  }
  if (guestSignInRunning_) {
    AppLogger::http(QStringLiteral("guest sign-in already running"));
    return;
  }
  guestSignInRunning_ = true;
  [[maybe_unused]] auto signIn = _signInAsGuest();
}

QCoro::Task<> UserController::_refreshSignedIn() {
  QPointer<UserController> self(this);
  co_await _refreshAccount();
  if (self) co_await _refreshMessages();
}

QCoro::Task<> UserController::_signInAsGuest() {
  QPointer<UserController> self(this);
  try {
    const UserDevice& device = GlobalData::appData().userDevice;
    Json body = AppApi::loginBody("guest", device.uuid, device);
    const UserData user = co_await AppApi::login(std::move(body));
    GlobalData::appData().token = user.token;
    GlobalData::saveAppData();
    if (!self) co_return;
    guestSignInRunning_ = false;
    co_await _refreshAccount();
    if (self) co_await _refreshMessages();
    if (self) co_await _refreshFreeTime();
  } catch (...) {
    AppLogger::error(QStringLiteral("loginGuest failed"), describe(std::current_exception()));
  }
  if (self) guestSignInRunning_ = false;
}

QCoro::Task<> UserController::_refreshAccount() {
  try {
    GlobalData::appData().userData = co_await AppApi::getUserInfo();
    GlobalData::saveAppData();
  } catch (...) {
    AppLogger::error(QStringLiteral("getUserInfo failed"), describe(std::current_exception()));
  }
}

QCoro::Task<> UserController::_refreshMessages() {
  QPointer<UserController> self(this);
  try {
    MessageData data = co_await AppApi::getMessage();
    if (!self || !data.list) co_return;
    const auto& read = GlobalData::appData().readMsgIds;
    for (auto& item : *data.list) {
      item.isRead = item.id && std::find(read.begin(), read.end(), *item.id) != read.end();
    }
    messages_ = std::move(*data.list);
  } catch (...) {
    AppLogger::error(QStringLiteral("getMessage failed"), describe(std::current_exception()));
  }
}

QCoro::Task<> UserController::_refreshFreeTime() {
  QPointer<UserController> self(this);
  try {
    FreeTime grant = co_await AppApi::getFreeTime();
    if (self) freeTime_ = grant;
  } catch (...) {
    AppLogger::error(QStringLiteral("getFreeTime failed"), describe(std::current_exception()));
  }
}

}  // namespace veltra
