#pragma once

// The referral page: the invitation QR code, the counters, the code, a friend's code and the link.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QWidget>

#include <memory>

namespace veltra {

class ShareController;

class SharePage : public QWidget {
  Q_OBJECT

 public:
  // Uses the registry's ShareController.
  explicit SharePage(QWidget* parent = nullptr);
  ~SharePage() override;

  QLabel* qrView() const { return qr_; }
  QLineEdit* codeField() const { return codeField_; }

  // Renders and offers the styled QR picture (the "Share QrCode" button).
  void shareCode2();

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void initData();
  void refreshAccount();
  void refreshQr();
  void retranslate();
  void elideLink();

  ShareController* controller_;
  QScrollArea* scroll_;
  QLabel* banner_;
  QLabel* intro_;
  QLabel* qr_;
  QPushButton* shareButton_;
  QLabel* agentNum_;
  QLabel* agentCaption_;
  QLabel* earn_;
  QLabel* earnCaption_;
  QLabel* codeLine_;
  QToolButton* copyCode_;
  QLineEdit* codeField_;
  QPushButton* submit_;
  QLabel* linkHeader_;
  QLabel* link_;
  QPushButton* copyLink_;
  QString fullLink_;
  qreal qrRatio_ = 0;  // the device pixel ratio the QR view was drawn for
};

}  // namespace veltra
