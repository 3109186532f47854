#include "model/user_data.h"

#include "generated/l10n.h"

#include <QDateTime>
#include <QRegularExpression>

namespace veltra {

UserData UserData::fromJson(const Json& obj) { return jsonio::readWithVisit<UserData>(obj); }

Json UserData::toJson() const { return jsonio::writeWithVisit(*this); }

}  // namespace veltra

namespace veltra {

QString UserData::getExpireTime(const QTimeZone& zone) const {
  if (level < 1) {
    return S::of().expired();
  }
  constexpr std::int64_t kRange = 8640000000000000;  // the representable range of a date
  // No expiry time (absent, or the epoch's placeholder 0 and below) shows nothing: "1/1/1970"
  // would read as an account that ran out decades ago.
  if (!expireTime || *expireTime <= 0) {
    return QString();
  }
  const std::int64_t ms = *expireTime;
  if (ms > kRange) {
    return QString();
  }
  const QLocale locale = S::currentLocale();
  // The locale's short numeric date, always with the full year.
  QString dateFormat = locale.dateFormat(QLocale::ShortFormat);
  static const QRegularExpression shortYear(QStringLiteral("(?<!y)yy(?!y)"));
  dateFormat.replace(shortYear, QStringLiteral("yyyy"));
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms, zone);
  return locale.toString(at, dateFormat + QStringLiteral(" HH:mm"));
}

}  // namespace veltra
