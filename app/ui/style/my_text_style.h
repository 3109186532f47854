#pragma once

// The text styles shared by the screens: a colour, a pixel size and a weight; the font family is
// inherited from the widget.

#include <QColor>
#include <QFont>
#include <QString>
#include <QtGlobal>

class QWidget;

namespace veltra {

struct TextStyle {
  QColor color;
  double pixelSize = 14;
  int weight = 400;  // CSS weights: 400, 500, 600

  // The base font with this size and weight.
  QFont font(const QFont& base = QFont()) const;
  // Sets the widget's font and text colour (its palette's window and button text).
  void apply(QWidget* widget) const;
  // "color: rgba(...); font-size: Npx; font-weight: N;" for style sheets.
  QString css() const;
};

namespace MyTextStyle {
TextStyle regular(quint32 argb, double size);
TextStyle medium(quint32 argb, double size);
TextStyle semiBold(quint32 argb, double size);
}  // namespace MyTextStyle

}  // namespace veltra
