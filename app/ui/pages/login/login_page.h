#pragma once

// The first page of the sign-in tab: e-mail sign-in and registration, Apple and Google, and
// the QR-code sign-in.

#include <QWidget>

class QLabel;
class QPushButton;

namespace veltra {

class WebSignIn;

class LoginPage : public QWidget {
  Q_OBJECT

 public:
  explicit LoginPage(QWidget* parent = nullptr);
  ~LoginPage() override;

  WebSignIn& webSignIn() const { return *webSignIn_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  void push(const QString& route, const QVariantMap& args = {});

  QPushButton* signIn_;
  QPushButton* signUp_;
  QLabel* or_;
  QPushButton* apple_;
  QPushButton* google_;
  QPushButton* qrCode_;
  WebSignIn* webSignIn_;
};

}  // namespace veltra
