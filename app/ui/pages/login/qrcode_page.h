#pragma once

// The QR-code sign-in page: the code on a white card, a veil with a spinner while it is being
// fetched and with "Refresh" when the fetch failed or the code expired, and the hint below.
// After a confirmed code the page goes back; while it is hidden the poll pauses.

#include "controller/qr_code_controller.h"

#include <QImage>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace veltra {

class QrCodeController;

// The card: the code of whatever the controller's url holds, and the veil over it.
class QrCard : public QWidget {
  Q_OBJECT

 public:
  explicit QrCard(QWidget* parent = nullptr);
  void setContent(const QString& text, bool veiled, bool spinning);
  bool veiled() const { return veiled_; }
  bool spinning() const { return spinning_; }
  const QString& content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  QString content_;
  QImage code_;
  bool veiled_ = true;
  bool spinning_ = true;
  int spinTimer_ = 0;
  int angle_ = 0;
};

class QrcodePage : public QWidget {
  Q_OBJECT

 public:
  // The page's own controller, a new one from the registry's maker (a test sets its own maker).
  explicit QrcodePage(QWidget* parent = nullptr);
  ~QrcodePage() override;

  QrCodeController& controller() const { return *controller_; }

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void retranslate();
  void update();

  std::shared_ptr<QrCodeController> controller_;
  QLabel* title_;
  QrCard* card_;
  QPushButton* refresh_;
  QLabel* hint_;
};

}  // namespace veltra
