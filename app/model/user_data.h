#pragma once

// The account as the backend reports it.

#include "model/json_read.h"

#include <QString>
#include <QTimeZone>

namespace veltra {

struct UserData {
  std::optional<std::string> token;
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> eid;
  std::optional<std::int64_t> userNumber;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> displayName;
  std::optional<std::string> avatar;
  std::optional<bool> havePassword;
  std::optional<std::string> role;
  std::int64_t level = 0;  // below 1: no active premium membership
  std::optional<std::string> vipType;
  std::optional<std::int64_t> expireTime;  // ms since 1970-01-01 UTC
  std::optional<std::int64_t> status;
  std::int64_t agentNum = 0;
  std::int64_t freeTime = 0;
  double earn = 0;

  // Throws JsonTypeError on a value of the wrong type.
  static UserData fromJson(const Json& obj);
  Json toJson() const;

  // The membership's end as the account screens show it: the localised "Expired" below level 1,
  // else expireTime in the zone, as the current locale's numeric date and the 24-hour time
  // ("8/14/2026 13:05" in English). Empty without an expiry time (absent or not after the
  // epoch) and for a time outside the date range.
  QString getExpireTime(const QTimeZone& zone = QTimeZone::systemTimeZone()) const;

  bool operator==(const UserData&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("token", s.token);
    v("id", s.id);
    v("eid", s.eid);
    v("userNumber", s.userNumber);
    v("username", s.username);
    v("email", s.email);
    v("phone", s.phone);
    v("displayName", s.displayName);
    v("avatar", s.avatar);
    v("havePassword", s.havePassword);
    v("role", s.role);
    v("level", s.level, jsonio::lenient);
    v("vipType", s.vipType);
    v("expireTime", s.expireTime);
    v("status", s.status);
    v("agentNum", s.agentNum, jsonio::lenient);
    v("freeTime", s.freeTime, jsonio::lenient);
    v("earn", s.earn, jsonio::lenient);
  }
};

}  // namespace veltra
