#pragma once

// The account's message centre: the message list, its unread mark and the read marks. Part of
// the account controller, which makes it, hands it the way to save a read mark and tells the
// screens what it announces.

#include "common/operation.h"
#include "model/message_data.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

namespace veltra {

class MessageCentre : public QObject {
  Q_OBJECT

 public:
  // Saves the id as read (the account controller writes the saved record).
  using SaveReadId = std::function<void(std::int64_t id)>;

  explicit MessageCentre(SaveReadId saveReadId, QObject* parent = nullptr);

  const std::vector<MessageItem>& messageList() const { return messageList_; }
  bool hasNewMsg() const { return hasNewMsg_; }
  // Signed in: fetches the list; an answer for another token or older than one shown is dropped.
  void getMessage();
  // Marks a message read; an id of 0 does nothing.
  void read(std::int64_t id);
  // A message without an id cannot be marked read by id: it shows as read for this run.
  void readWithoutId(const MessageItem& item);

 Q_SIGNALS:
  void messagesChanged();
  // After every change (the account controller's notify).
  void changed();

 private:
  QCoro::Task<> _message(Generation::Ticket ticket);
  static QString idlessKey(const MessageItem& item);

  SaveReadId saveReadId_;
  std::vector<MessageItem> messageList_;
  bool hasNewMsg_ = false;
  std::set<QString> readIdless_;
  // Bound to the token it was asked with.
  Generation refresh_;
};

}  // namespace veltra
