#pragma once

// SVG drawings from the resources as pixmaps at the device pixel ratio of the screen, so icons
// stay sharp at any scale. Each is drawn once per resource, colour, size and scale: pages repaint
// their icons on every frame of an animation.

#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace veltra {

// A missing or broken drawing gives an empty pixmap (and one log line per path).
QPixmap tintedIcon(const QString& resourcePath, const QColor& color, int logicalSize, qreal devicePixelRatio);

// A drawing in its own colours at a logical size; a transparent pixmap of that size when it
// cannot be read.
QPixmap renderSvg(const QString& resource, QSize size, qreal devicePixelRatio = 1.0);

// The same, but an empty pixmap when the drawing cannot be read.
QPixmap svgPixmap(const QString& resource, QSize size, qreal devicePixelRatio);

}  // namespace veltra
