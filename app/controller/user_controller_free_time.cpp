// The account controller's free premium time: the grant, its announcement and its texts.

#include "controller/user_controller.h"
#include "controller/user_controller_support.h"

#include "generated/l10n.h"
#include "http/app_api.h"

namespace veltra {

using namespace account_support;

// Only while logged in. Each call takes a fresh ticket, which _freeTime must claim before it
// announces anything.
void UserController::getFreeTime() {
  if (!_isLoggedIn()) return;
  startDetached(_freeTime(freeTimeRefresh_.next()), QStringLiteral("getFreeTime failed"));
}

QCoro::Task<> UserController::_freeTime(Generation::Ticket ticket) {
  QPointer<UserController> self(this);
  try {
    const FreeTime grant = co_await AppApi::getFreeTime();
    if (!self) co_return;
    // Only a quantity of exactly 1 is a grant; 0, 2 or a negative value all log "nothing granted".
    if (grant.quantity != 1) {
      AppLogger::ui(QStringLiteral("Free time: nothing granted"));
      co_return;
    }
    // A grant for the account that was left is not this account's to announce.
    if (!ticket.claim()) {
      logStale("free time");
      co_return;
    }
    getUserInfo();
    // The controller and the ticket are checked again after the 10 ms wait, since either can
    // change during it.
    co_await delay_(std::chrono::milliseconds(10));
    if (!self || !ticket.current()) co_return;
    screens().openRewardDialog(grant.time);
  } catch (...) {
    AppLogger::error(QStringLiteral("getFreeTime failed"), describeException(std::current_exception()));
  }
}

// t is in milliseconds, and only the largest whole unit is counted: 90000000 gives d = 1 and "1",
// 5400000 gives h = 1 and "1". A positive t under a minute gives an empty text.
QString UserController::getFreeTime1(std::int64_t t) {
  if (t <= 0) return QStringLiteral("0");
  const std::int64_t d = t / 86400000;
  const std::int64_t h = (t % 86400000) / 3600000;
  const std::int64_t m = (t % 3600000) / 60000;
  if (d >= 1) return QString::number(d);
  if (h >= 1) return QString::number(h);
  if (m >= 1) return QString::number(m);
  return QString();
}

// Picks the unit the same way as getFreeTime1 and returns its word, singular only for exactly 1: 2
// days and 3 hours give days().
QString UserController::getFreeTime2(std::int64_t t) {
  const S s = S::of();
  if (t <= 0) return s.minutes();
  const std::int64_t d = t / 86400000;
  const std::int64_t h = (t % 86400000) / 3600000;
  const std::int64_t m = (t % 3600000) / 60000;
  if (d >= 1) return d == 1 ? s.day() : s.days();
  if (h >= 1) return h == 1 ? s.hour() : s.hours();
  if (m >= 1) return m == 1 ? s.minute() : s.minutes();
  return QString();
}

}  // namespace veltra
