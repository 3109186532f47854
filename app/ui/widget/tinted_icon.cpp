/*
 * Renders SVG resources into pixmaps sized in device pixels and stores each result in the
 * application-wide QPixmapCache under a key made of the path, the size, the scale and, for tinted
 * icons, the colour. tintedIcon paints the drawing and then recolours every painted pixel while
 * keeping its alpha; svgPixmap keeps the drawing's own colours; renderSvg wraps svgPixmap and
 * returns a transparent pixmap of the right size when the drawing cannot be read. A failed read is
 * never cached, so every later call tries the renderer again.
 */
#include "ui/widget/tinted_icon.h"

#include "common/app_logger.h"

#include <QPainter>
#include <QPixmapCache>
#include <QSet>
#include <QSvgRenderer>

namespace veltra {

QPixmap tintedIcon(const QString& resourcePath, const QColor& color, int logicalSize,
                   qreal devicePixelRatio) {
  // The colour goes in as eight zero-padded ARGB hex digits, so opaque red at 24 and scale 2 gives
  // "tinted:<path>:ffff0000:24@2"; two colours differing only in alpha get separate entries.
  const QString key = QStringLiteral("tinted:%1:%2:%3@%4")
                          .arg(resourcePath)
                          .arg(color.rgba(), 8, 16, QLatin1Char('0'))
                          .arg(logicalSize)
                          .arg(devicePixelRatio);
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  QSvgRenderer renderer(resourcePath);
  if (!renderer.isValid()) {
    // Shared by every call, so each missing path is logged once per run.
    static QSet<QString> reported;
    if (!reported.contains(resourcePath)) {
      reported.insert(resourcePath);
      AppLogger::ui(QStringLiteral("missing image asset: ") + resourcePath, AppLogLevel::warn);
    }
    return {};
  }
  // 24 logical at scale 1.5 gives 36 device pixels; a size of 0 still gives a 1×1 pixmap.
  const int device = qMax(1, qRound(logicalSize * devicePixelRatio));
  QPixmap pixmap(device, device);
  pixmap.fill(Qt::transparent);
  {
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, device, device));
    // SourceIn keeps the drawing's alpha and takes only the colour, so antialiased edges stay soft
    // in the new colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pixmap.rect(), color);
  }
  // Set after painting, so the painter worked in device pixels while the pixmap now lays out at
  // logicalSize.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

QPixmap svgPixmap(const QString& resource, QSize size, qreal devicePixelRatio) {
  const QString key = QStringLiteral("svg:%1:%2x%3@%4")
                          .arg(resource)
                          .arg(size.width())
                          .arg(size.height())
                          .arg(devicePixelRatio);
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  QSvgRenderer renderer(resource);
  if (!renderer.isValid()) return {};
  // QSize times a ratio rounds each side, so 20×20 at 1.25 gives 25×25; the ratio is set first so
  // the logical render rectangle covers every device pixel.
  QPixmap pixmap(size * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  {
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
  }
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

QPixmap renderSvg(const QString& resource, QSize size, qreal devicePixelRatio) {
  QPixmap pixmap = svgPixmap(resource, size, devicePixelRatio);
  // This fallback is never cached, so an unreadable resource gets a new transparent pixmap on each
  // call.
  if (pixmap.isNull()) {
    pixmap = QPixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
  }
  return pixmap;
}

}  // namespace veltra
