/*
 * Converts the session records to and from JSON through their visit() lists, and formats a
 * session's creation time as a calendar day.
 */
#include "model/user_session.h"

#include <QDateTime>

namespace veltra {

SessionDevice SessionDevice::fromJson(const Json& obj) { return jsonio::readWithVisit<SessionDevice>(obj); }
Json SessionDevice::toJson() const { return jsonio::writeWithVisit(*this); }

UserSessionItem UserSessionItem::fromJson(const Json& obj) {
  return jsonio::readWithVisit<UserSessionItem>(obj);
}
Json UserSessionItem::toJson() const { return jsonio::writeWithVisit(*this); }

QString UserSessionItem::getLoginTime(const QTimeZone& zone) const {
  // An absent createTime counts as 0, so it shows the epoch's date as seen in the given zone.
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(createTime.value_or(0), zone);
  // Guards a millisecond count too far out for QDateTime to represent.
  if (!at.isValid()) {
    return QString();
  }
  return at.date().toString(QStringLiteral("yyyy-MM-dd"));
}

UserSession UserSession::fromJson(const Json& obj) { return jsonio::readWithVisit<UserSession>(obj); }
Json UserSession::toJson() const { return jsonio::writeWithVisit(*this); }

}  // namespace veltra
