#pragma once

// The free-time reward dialog: "Free VIP", the granted time, Close and Go Premium.

#include <QWidget>

#include <cstdint>

class QLabel;
class QPushButton;

namespace veltra {

class DialogRoute;

class RewardDialog : public QWidget {
  Q_OBJECT

 public:
  RewardDialog(std::int64_t grantedMs, QWidget* parent = nullptr);

  // Opens it on the window's dialog layer (a tap outside closes it); nullptr without a layer.
  static DialogRoute* open(std::int64_t grantedMs);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  void close();

  std::int64_t grantedMs_;
  QLabel* title_ = nullptr;
  QPushButton* closeIcon_ = nullptr;
  QLabel* image_ = nullptr;
  QLabel* congrats_ = nullptr;
  QLabel* time_ = nullptr;
  QLabel* activate_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  QPushButton* premium_ = nullptr;
};

}  // namespace veltra
