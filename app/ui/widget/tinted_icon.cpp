#include "ui/widget/tinted_icon.h"

#include "common/app_logger.h"

#include <QPainter>
#include <QPixmapCache>
#include <QSet>
#include <QSvgRenderer>

namespace veltra {

QPixmap tintedIcon(const QString& resourcePath, const QColor& color, int logicalSize, qreal devicePixelRatio) {
  // Drawn once per colour, size and scale: pages repaint their icons on every frame of an animation.
  const QString key = QStringLiteral("tinted:%1:%2:%3@%4")
                          .arg(resourcePath)
                          .arg(color.rgba(), 8, 16, QLatin1Char('0'))
                          .arg(logicalSize)
                          .arg(devicePixelRatio);
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  QSvgRenderer renderer(resourcePath);
  if (!renderer.isValid()) {
    static QSet<QString> reported;
    if (!reported.contains(resourcePath)) {
      reported.insert(resourcePath);
      AppLogger::ui(QStringLiteral("missing image asset: ") + resourcePath, AppLogLevel::warn);
    }
    return {};
  }
  const int device = qMax(1, qRound(logicalSize * devicePixelRatio));
  QPixmap pixmap(device, device);
  pixmap.fill(Qt::transparent);
  {
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, device, device));
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pixmap.rect(), color);
  }
  pixmap.setDevicePixelRatio(devicePixelRatio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

}  // namespace veltra
