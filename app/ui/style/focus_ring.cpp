#include "ui/style/focus_ring.h"

namespace veltra::focus_ring {

QString noBox(const QString& type) { return type + QStringLiteral(" { outline: none; }"); }

QString ring(const QColor& fill, const QColor& color, const QString& type) {
  // The ring's room is there without the focus too, in the fill's colour, so the label does not
  // move when the focus comes.
  return type + QStringLiteral(" { outline: none; border: 2px solid %1; }").arg(fill.name(QColor::HexArgb)) +
         type + QStringLiteral(":focus { border-color: %1; }").arg(color.name(QColor::HexArgb));
}

QString borderColour(const QColor& color, const QString& type) {
  return noBox(type) + type + QStringLiteral(":focus { border-color: %1; }").arg(color.name(QColor::HexArgb));
}

}  // namespace veltra::focus_ring
