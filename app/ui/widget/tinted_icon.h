#pragma once

// An SVG drawing from the resources in one colour, at the device pixel ratio of the screen, so
// icons stay sharp at any scale.

#include <QColor>
#include <QPixmap>
#include <QString>

namespace veltra {

// A missing or broken drawing gives an empty pixmap (and one log line per path).
QPixmap tintedIcon(const QString& resourcePath, const QColor& color, int logicalSize, qreal devicePixelRatio);

}  // namespace veltra
