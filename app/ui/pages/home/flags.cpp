/*
 * Turns an area code into a flag picture for the node list. resourceFor finds the country record
 * and its bundled SVG. pixmap draws that SVG with a faint frame. If there is no flag, or it fails
 * to load, pixmap draws the neutral flag, or a grey fill if that fails too, and writes the code's
 * first three letters on it. Each result is kept in QPixmapCache under its code, size and pixel
 * ratio.
 */
#include "ui/pages/home/flags.h"

#include <QFile>
#include <QPainter>
#include <QPixmapCache>

#include "utils/country/country_display.h"
#include "ui/style/colors.h"
#include "ui/widget/tinted_icon.h"

namespace veltra {

namespace {

// An area that is absent, empty or automatic gets no flag at all, so pixmap returns a null pixmap
// for it.
bool noFlag(const std::optional<std::string>& area) { return !area || area->empty() || isAutoArea(area); }

}  // namespace

std::optional<QString> Flags::resourceFor(const std::optional<std::string>& area) {
  const CountryRecord* record = lookupCountry(area);
  if (record == nullptr) return std::nullopt;
  // The file name is the record's code in lower case: a record with code "FR" gives
  // ":/assets/flags/fr.svg".
  const QString path =
      QStringLiteral(":/assets/flags/%1.svg")
          .arg(QString::fromLatin1(record->code.data(), static_cast<qsizetype>(record->code.size()))
                   .toLower());
  // A known country with no bundled file counts as no flag, so pixmap falls back to the neutral
  // one.
  if (!QFile::exists(path)) return std::nullopt;
  return path;
}

QPixmap Flags::pixmap(const std::optional<std::string>& area, QSize size, qreal dpr) {
  if (noFlag(area)) return {};
  const QString code = QString::fromStdString(upperArea(area).value_or(std::string())).left(3);
  // Size and ratio are part of the key, so "flag:FR:24x16@2" and "flag:FR:24x16@1" are cached
  // apart. A neutral fallback is cached under its code too.
  const QString key =
      QStringLiteral("flag:%1:%2x%3@%4").arg(code).arg(size.width()).arg(size.height()).arg(dpr);
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  QPixmap result;
  if (const auto resource = resourceFor(area)) {
    result = svgPixmap(*resource, size, dpr);
    if (!result.isNull()) {
      // A faint frame, so that white flags (Japan's) keep their edge on a white row.
      QPainter p(&result);
      p.setPen(QPen(Colors::qcolor(Colors::flagFrame), 0));
      p.drawRect(QRectF(0.5, 0.5, size.width() - 1.0, size.height() - 1.0));
    }
  }
  if (result.isNull()) {
    result = svgPixmap(QStringLiteral(":/assets/images/flag_neutral.svg"), size, dpr);
    if (result.isNull()) {
      // The fill is sized in device pixels and then given the ratio, so the text below is still
      // drawn in logical units.
      result = QPixmap(size * dpr);
      result.setDevicePixelRatio(dpr);
      result.fill(Colors::qcolor(Colors::lightGrey));
    }
    QPainter p(&result);
    QFont f = p.font();
    // Half the flag's height, at least 8 px: a 20 px flag gets 10 px text and a 12 px flag gets 8.
    f.setPixelSize(qMax(8, size.height() / 2));
    f.setBold(true);
    p.setFont(f);
    p.setPen(Colors::qcolor(Colors::textGrey));
    p.drawText(QRectF(QPointF(0, 0), QSizeF(size)), Qt::AlignCenter, code);
  }
  QPixmapCache::insert(key, result);
  return result;
}

}  // namespace veltra
