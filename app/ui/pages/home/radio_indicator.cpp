/*
 * Paints the radio mark of a node row, either as its own widget or through the static paintRadio,
 * which any painter can call with a rectangle; the widget only keeps its on flag and repaints when
 * the flag flips.
 */
#include "ui/pages/home/radio_indicator.h"

#include <QPainter>

#include "ui/style/colors.h"

namespace veltra {

RadioIndicator::RadioIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("radioIndicator"));
  setFixedSize(kSize, kSize);
}

void RadioIndicator::setOn(bool on) {
  if (on == on_) return;
  on_ = on;
  update();
}

void RadioIndicator::paintRadio(QPainter& painter, const QRect& box, bool on) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor color = on ? Colors::qcolor(Colors::green) : Colors::qcolor(Colors::buttonGrey);
  // The ring is inset by the pen width so the 1.5-wide stroke, which is centred on the ellipse
  // edge, stays inside the box.
  const QRectF ring = QRectF(box).adjusted(1.5, 1.5, -1.5, -1.5);
  painter.setPen(QPen(color, 1.5));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(ring);
  // In the 18-pixel box the ring is 15 across, so the dot is inset 4.2 on each side and is about
  // 6.6 across.
  const qreal inset = ring.width() * 0.28;
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawEllipse(ring.adjusted(inset, inset, -inset, -inset));
  painter.restore();
}

void RadioIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintRadio(p, rect(), on_);
}

}  // namespace veltra
