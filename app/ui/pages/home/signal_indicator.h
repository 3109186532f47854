#pragma once

// The latency bars of a node: five bars, coloured by how fast the node answers.

#include <QColor>
#include <QWidget>

#include <array>
#include <cstdint>

namespace veltra {

// 5 for 1..149 ms, 4 to 249, 3 to 349, 2 to 499, 1 from 500 (unreachable too), 0 for 0 or less.
int signalStrength(std::int64_t latencyMs);
// The five bars' colours, left to right.
std::array<QColor, 5> signalBarColors(int strength);

class SignalIndicator : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize kSize{30, 12};
  explicit SignalIndicator(QWidget* parent = nullptr);
  void setLatency(std::int64_t ms);
  std::int64_t latency() const { return latency_; }
  QSize sizeHint() const override { return kSize; }
  // Draws the bars bottom-aligned in the box's rectangle.
  static void paintBars(QPainter& painter, const QRect& box, std::int64_t latencyMs);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::int64_t latency_ = 0;
};

}  // namespace veltra
