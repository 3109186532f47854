#pragma once

// The radio mark of a node row.

#include <QWidget>

namespace veltra {

// A ring around a dot: green when on, grey when off.
class RadioIndicator : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSize = 18;
  explicit RadioIndicator(QWidget* parent = nullptr);
  void setOn(bool on);
  bool isOn() const { return on_; }
  QSize sizeHint() const override { return {kSize, kSize}; }
  static void paintRadio(QPainter& painter, const QRect& box, bool on);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool on_ = false;
};

}  // namespace veltra
