#include "ui/widget/tinted_icon.h"

#include "common/app_logger.h"

#include <QPainter>
#include <QSet>
#include <QSvgRenderer>

namespace veltra {

QPixmap tintedIcon(const QString& resourcePath, const QColor& color, int logicalSize, qreal devicePixelRatio) {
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
  return pixmap;
}

}  // namespace veltra
