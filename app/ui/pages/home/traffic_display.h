#pragma once

// The traffic rows of the home page: upload and download speed.

#include <QWidget>

#include "bean/traffic.h"

class QLabel;

namespace veltra {

// One decimal with the C locale's point, whatever the interface language, directly followed
// by the unit: "0.0kb/s".
QString formatRate(double value, const QString& unit);

class TrafficDisplay : public QWidget {
  Q_OBJECT

 public:
  explicit TrafficDisplay(QWidget* parent = nullptr);
  void setTraffic(const Traffic& sample);
  QString uploadText() const;
  QString downloadText() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();

  QLabel* upCaption_;
  QLabel* downCaption_;
  QLabel* upRate_;
  QLabel* downRate_;
};

}  // namespace veltra
