#pragma once

// Password recovery: e-mail, the e-mailed code with its countdown button, the new password.

#include <QWidget>

#include <memory>

class QBoxLayout;
class QLineEdit;
class QPushButton;

namespace veltra {

class PasswordRecoveryController;

class ForgotPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxCode = 32;

  // The controller is the page's own, a new one from the registry's maker; a test may hand one in
  // (the page takes it over).
  explicit ForgotPage(QWidget* parent = nullptr, PasswordRecoveryController* controller = nullptr);

  PasswordRecoveryController& controller() const { return *controller_; }

 Q_SIGNALS:
  // The new password is set for this e-mail; the page goes back right after.
  void recovered(const QString& email);

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void retranslate();
  void placeCodeButton();
  void submit();

  std::shared_ptr<PasswordRecoveryController> controller_;
  QLineEdit* email_;
  QLineEdit* code_;
  QPushButton* codeButton_;
  QBoxLayout* codeRow_;
  QLineEdit* password_;
  QPushButton* submit_;
};

}  // namespace veltra
