#include "ui/widgets/elided_label.h"

#include <QEvent>
#include <QFontMetrics>

namespace veltra {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);  // the value as the backend sent it
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLabel::setParts(const QString& caption, const QString& value) {
  caption_ = caption;
  value_ = value;
  setToolTip(fullText());
  setAccessibleName(fullText());
  elide();
  updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
  // The caption and an ellipsis: the layout may give it no more.
  const QFontMetrics metrics = fontMetrics();
  const QMargins m = contentsMargins();
  return {qMin(metrics.horizontalAdvance(caption_ + QChar(0x2026)), 120) + m.left() + m.right(),
          QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(fullText()) + m.left() + m.right(), QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) elide();
}

void ElidedLabel::elide() {
  const QFontMetrics metrics = fontMetrics();
  const int room = contentsRect().width();
  const QString whole = fullText();
  if (metrics.horizontalAdvance(whole) <= room) {
    if (text() != whole) setText(whole);
    return;
  }
  // Measured as a whole: a caption in one script and a value in another may shape to a
  // different width than the two parts apart.
  int valueRoom = room - metrics.horizontalAdvance(caption_);
  QString shown = caption_ + metrics.elidedText(value_, Qt::ElideMiddle, qMax(0, valueRoom));
  while (valueRoom > 0 && metrics.horizontalAdvance(shown) > room) {
    valueRoom -= qMax(2, metrics.averageCharWidth() / 2);
    shown = caption_ + metrics.elidedText(value_, Qt::ElideMiddle, qMax(0, valueRoom));
  }
  if (text() != shown) setText(shown);
}

}  // namespace veltra
