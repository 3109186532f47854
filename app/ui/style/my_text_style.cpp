/*
 * Turns a TextStyle's colour, size and weight into a QFont, into a widget's font and palette, or
 * into a style-sheet fragment, and builds the three weight presets used by the screens.
 */
#include "ui/style/my_text_style.h"

#include <QPalette>
#include <QWidget>

#include <cmath>

namespace veltra {

QFont TextStyle::font(const QFont& base) const {
  QFont f(base);
  // The size is rounded and kept at 1 px or more: 13.6 gives 14, and 0.3 gives 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
  // Qt 6 font weights use the same 100–900 scale as CSS, so 400, 500 and 600 map to Normal, Medium
  // and DemiBold.
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

void TextStyle::apply(QWidget* widget) const {
  widget->setFont(font(widget->font()));
  QPalette palette = widget->palette();
  // Setting all three roles gives labels, inputs and buttons the same colour.
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

QString TextStyle::css() const {
  // Rounds like font() but without its 1 px floor, so a size of 0.3 gives "font-size: 0px".
  return QStringLiteral("color: rgba(%1, %2, %3, %4); font-size: %5px; font-weight: %6;")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha())
      .arg(std::lround(pixelSize))
      .arg(weight);
}

namespace MyTextStyle {
TextStyle regular(quint32 argb, double size) { return {QColor::fromRgba(argb), size, 400}; }
TextStyle medium(quint32 argb, double size) { return {QColor::fromRgba(argb), size, 500}; }
TextStyle semiBold(quint32 argb, double size) { return {QColor::fromRgba(argb), size, 600}; }
}  // namespace MyTextStyle

}  // namespace veltra
