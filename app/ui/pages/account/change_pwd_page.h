#pragma once

// The password form: old password and the new one twice, masked. No backend operation changes a
// password given the old one, so Confirm checks the form and says plainly that the change is not
// available; it never reports a change that did not happen.

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace veltra {

class ChangePwdPage : public QWidget {
  Q_OBJECT

 public:
  // The form's checks speak the catalogue's texts ("Please fill in the information", "Password and
  // confirmation password do not match"); the missing operation has no catalogue text, so it is
  // this fixed English one.
  static constexpr const char* kNotAvailable =
      "Changing the password is not available yet. To set a new password, sign out and use password recovery "
      "on "
      "the sign-in page.";

  explicit ChangePwdPage(QWidget* parent = nullptr);

  // The form's verdict for the three texts, in the current language.
  static QString check(const QString& oldPassword, const QString& newPassword, const QString& again);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  void confirm();

  QLabel* title_ = nullptr;
  QPushButton* back_ = nullptr;
  QLineEdit* old_ = nullptr;
  QLineEdit* new_ = nullptr;
  QLineEdit* again_ = nullptr;
  QPushButton* confirm_ = nullptr;
};

}  // namespace veltra
