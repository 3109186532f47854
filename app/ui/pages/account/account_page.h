#pragma once

// The account tab's first page: the account's kind, number, e-mail and expiry, the number of
// signed-in devices, and upgrade, device management, password change, deletion and sign-out.

#include <QWidget>

class QLabel;
class QPushButton;

namespace veltra {

class ElidedLabel;
class UserController;

class AccountPage : public QWidget {
  Q_OBJECT

 public:
  explicit AccountPage(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void retranslate();
  void confirmDelete();
  void confirmExit();
  UserController* controller() const;

  QLabel* title_ = nullptr;
  QLabel* vipIcon_ = nullptr;
  QLabel* kind_ = nullptr;
  QLabel* number_ = nullptr;
  ElidedLabel* email_ = nullptr;
  QLabel* expiry_ = nullptr;
  QPushButton* upgrade_ = nullptr;
  QLabel* deviceTitle_ = nullptr;
  QLabel* deviceCount_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* deviceManage_ = nullptr;
  QPushButton* changePwd_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* exit_ = nullptr;
};

}  // namespace veltra
