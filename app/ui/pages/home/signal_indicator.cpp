/*
 * Turns a latency into a strength from 0 to 5, then into five bar colours, and draws them as bars
 * of rising height; SignalIndicator holds the latency and paints through the same static paintBars
 * that other painters can call.
 */
#include "ui/pages/home/signal_indicator.h"

#include <QPainter>

#include "ui/style/colors.h"

namespace veltra {

int signalStrength(std::int64_t ms) {
  if (ms <= 0) return 0;
  if (ms < 150) return 5;
  if (ms < 250) return 4;
  if (ms < 350) return 3;
  if (ms < 500) return 2;
  return 1;
}

std::array<QColor, 5> signalBarColors(int strength) {
  std::array<QColor, 5> colors;
  for (int k = 1; k <= 5; ++k) {
    QColor c;
    // Strengths 2 to 5 make the first `strength` bars green and the rest faint black. Strength 1
    // makes only the first bar half-transparent red and the rest faint black. Strength 0 makes the
    // first bar red and the other four orange.
    if (strength >= 2 && k <= strength) {
      c = Colors::qcolor(Colors::green);
    } else if (k == 1) {
      c = Colors::qcolor(Colors::red);
      c.setAlphaF(0.5);
    } else if (strength == 0) {
      c = Colors::qcolor(Colors::orange);
      c.setAlphaF(0.5);
    } else {
      c = Colors::qcolor(Colors::black);
      c.setAlphaF(0.2);
    }
    colors[static_cast<std::size_t>(k - 1)] = c;
  }
  return colors;
}

SignalIndicator::SignalIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("signalIndicator"));
  setFixedSize(kSize);
}

void SignalIndicator::setLatency(std::int64_t ms) {
  if (ms == latency_) return;
  latency_ = ms;
  // The accessible name carries the raw number, so 120 reads "120 ms" whatever the bars show.
  setAccessibleName(QStringLiteral("%1 ms").arg(ms));
  update();
}

void SignalIndicator::paintBars(QPainter& painter, const QRect& box, std::int64_t latencyMs) {
  const auto colors = signalBarColors(signalStrength(latencyMs));
  static constexpr int kHeights[5] = {4, 6, 8, 10, 12};
  for (int k = 0; k < 5; ++k) {
    // Each bar is 2 wide with a 1-pixel gap, so the five bars span 14 pixels. QRect::bottom() is
    // one less than top plus height, hence the +1: in the 12-high box the tallest bar starts at y
    // 0.
    const QRect bar(box.left() + k * 3, box.bottom() + 1 - kHeights[k], 2, kHeights[k]);
    painter.fillRect(bar, colors[static_cast<std::size_t>(k)]);
  }
}

void SignalIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintBars(p, QRect(QPoint(0, 0), kSize), latency_);
}

}  // namespace veltra
