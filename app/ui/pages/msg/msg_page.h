#pragma once

// The message centre: the messages the account controller fetched last, unread ones with a red
// dot; a tap shows the message (type 1 offers its link) and marks it read at once.

#include "model/message_data.h"

#include <QAbstractListModel>
#include <QWidget>

class QLabel;
class QListView;
class QStackedLayout;

namespace veltra {

class UserController;

// The rows, straight from the controller's list (thousands stay cheap: rows are painted).
class MsgListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { TitleRole = Qt::UserRole + 1, ContentRole, UnreadRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  void setMessages(std::vector<MessageItem> messages);
  const MessageItem* at(int row) const;

 private:
  std::vector<MessageItem> messages_;
};

class MsgPage : public QWidget {
  Q_OBJECT

 public:
  explicit MsgPage(QWidget* parent = nullptr);

  // Tap on a message: the dialog, and the read mark at once.
  void openMessage(const MessageItem& item);
  QListView* listView() const { return list_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  UserController* controller() const;

  QStackedLayout* stack_ = nullptr;
  QLabel* empty_ = nullptr;
  QListView* list_ = nullptr;
  MsgListModel* model_ = nullptr;
};

}  // namespace veltra
