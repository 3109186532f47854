#pragma once

// The e-mail form of the sign-in tab, switched in place between sign-in and registration.
// Tab follows the form, Enter in a field submits, Esc goes back.

#include <QVariantMap>
#include <QWidget>

class QLineEdit;
class QPushButton;

namespace veltra {

class SignPage : public QWidget {
  Q_OBJECT

 public:
  // args "type" == "reg" opens the registration form; anything else the sign-in form.
  explicit SignPage(const QVariantMap& args, QWidget* parent = nullptr);

  bool loginMode() const { return loginMode_; }
  void setLoginMode(bool loginMode);
  void submit();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  void applyMode();

  bool loginMode_ = true;
  QLineEdit* email_;
  QLineEdit* password_;
  QLineEdit* confirm_;
  QPushButton* forgot_;
  QPushButton* main_;
  QPushButton* modeLink_;
};

}  // namespace veltra
