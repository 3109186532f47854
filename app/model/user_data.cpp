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
  const std::int64_t ms = expireTime.value_or(0);
  if (ms < -kRange || ms > kRange) {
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
