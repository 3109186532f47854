/*
 * Draws a three-quarter arc whose start angle comes from an animation running from 0 to 360 every
 * 1000 ms, forever. Showing the widget starts the animation and hiding it stops it, so repaints
 * happen only while the ring is visible.
 */
#include "ui/widgets/progress_ring.h"

#include <QPainter>
#include <QVariantAnimation>

#include "ui/style/colors.h"

namespace veltra {

ProgressRing::ProgressRing(QWidget* parent, std::optional<QColor> fill, int diameter)
    : QWidget(parent), animation_(new QVariantAnimation(this)), fill_(fill), diameter_(diameter) {
  setAccessibleName(QStringLiteral("Loading"));
  // With no fill the parent shows through around the ring.
  if (!fill_) setAttribute(Qt::WA_TranslucentBackground);
  animation_->setStartValue(0);
  animation_->setEndValue(360);
  animation_->setDuration(1000);
  animation_->setLoopCount(-1);
  QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    angle_ = v.toInt();
    update();
  });
}

bool ProgressRing::turning() const { return animation_->state() == QAbstractAnimation::Running; }

void ProgressRing::showEvent(QShowEvent* event) {
  animation_->start();
  QWidget::showEvent(event);
}

void ProgressRing::hideEvent(QHideEvent* event) {
  animation_->stop();
  QWidget::hideEvent(event);
}

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (fill_) p.fillRect(rect(), *fill_);
  const int d = diameter_;
  // The ring is centred in the widget: a 40 ring in a 60×50 widget sits at (10, 5).
  const QRectF ring((width() - d) / 2.0, (height() - d) / 2.0, d, d);
  p.setPen(QPen(Colors::qcolor(Colors::green), 4, Qt::SolidLine, Qt::RoundCap));
  // Qt measures arcs in sixteenths of a degree; the negative start turns the arc clockwise, and
  // 270 degrees leaves a quarter gap that turns with it.
  p.drawArc(ring, -angle_ * 16, 270 * 16);
}

}  // namespace veltra
