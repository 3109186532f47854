/*
 * Keeps the message list and its read marks. getMessage fetches in a detached coroutine tied to
 * the account token, marks each item read from the saved id list or from this run's set of id-less
 * keys, and announces the result. read saves an id through the handed-in callback and refetches,
 * while readWithoutId marks id-less items in place.
 */
#include "controller/message_centre.h"

#include "controller/user_controller_support.h"

#include "common/global_data.h"
#include "http/app_api.h"

#include <QPointer>

#include <unordered_set>

namespace veltra {

using namespace account_support;

MessageCentre::MessageCentre(SaveReadId saveReadId, QObject* parent)
    : QObject(parent), saveReadId_(std::move(saveReadId)), refresh_(tokenKey) {}

// Joins title, content, url and creation time with a separator character. Missing fields count as
// empty or 0, so two id-less messages with equal fields share one read mark.
QString MessageCentre::idlessKey(const MessageItem& item) {
  return QString::fromStdString(item.title.value_or("") + '\x1f' + item.content.value_or("") + '\x1f' +
                                item.url.value_or("") + '\x1f' + std::to_string(item.createTime.value_or(0)));
}

void MessageCentre::getMessage() {
  if (!GlobalData::appData().isSignedIn()) return;
  startDetached(_message(refresh_.next()), QStringLiteral("getMessage failed"));
}

QCoro::Task<> MessageCentre::_message(Generation::Ticket ticket) {
  QPointer<MessageCentre> self(this);
  try {
    MessageData data = co_await AppApi::getMessage();
    // A missing list leaves the shown list and its unread mark unchanged.
    if (!self || !data.list) co_return;
    if (!ticket.claim()) {
      logStale("messages");
      co_return;
    }
    const auto& ids = GlobalData::appData().readMsgIds;
    const std::unordered_set<std::int64_t> read(ids.begin(), ids.end());
    bool anyUnread = false;
    for (auto& item : *data.list) {
      // Items with an id are checked against the saved id list; id-less items are checked against
      // keys marked during this run only.
      item.isRead = item.id ? read.count(*item.id) != 0 : readIdless_.count(idlessKey(item)) != 0;
      anyUnread = anyUnread || !*item.isRead;
    }
    hasNewMsg_ = anyUnread;
    Q_EMIT changed();
    messageList_ = std::move(*data.list);
    Q_EMIT messagesChanged();
    Q_EMIT changed();
  } catch (...) {
    AppLogger::error(QStringLiteral("getMessage failed"), describeException(std::current_exception()));
  }
}

void MessageCentre::read(std::int64_t id) {
  if (id == 0) return;
  // The id is saved before the refetch, so the new answer already sees it as read.
  saveReadId_(id);
  getMessage();
  Q_EMIT changed();
}

void MessageCentre::readWithoutId(const MessageItem& item) {
  if (item.id && *item.id != 0) {
    read(*item.id);
    return;
  }
  const QString key = idlessKey(item);
  readIdless_.insert(key);
  bool anyUnread = false;
  for (auto& m : messageList_) {
    if ((!m.id || *m.id == 0) && idlessKey(m) == key) m.isRead = true;
    anyUnread = anyUnread || !m.isRead.value_or(false);
  }
  hasNewMsg_ = anyUnread;
  Q_EMIT messagesChanged();
  Q_EMIT changed();
}

}  // namespace veltra
