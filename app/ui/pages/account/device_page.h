#pragma once

// The account's signed-in sessions, one card each: this device marked "Local Device", every
// other one with Kick Out after a confirmation; an empty state with Refresh.

#include "model/user_session.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace veltra {

class UserController;

class DevicePage : public QWidget {
  Q_OBJECT

 public:
  explicit DevicePage(QWidget* parent = nullptr);

  // The OS icon's resource for an osType (exact comparison); empty for any other value.
  static QString osIcon(const std::optional<std::string>& osType);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  QWidget* itemBuilder(const UserSessionItem& item, bool local);
  void confirmKick(const UserSessionItem& item);
  UserController* controller() const;

  QLabel* title_ = nullptr;
  QPushButton* back_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
};

}  // namespace veltra
