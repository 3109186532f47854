/*
 * Models the session-list answer: a client cap and a list of sessions, each with an optional
 * device description. Every struct converts through its visit(), where optional fields read an
 * absent or null key as none and write null back. UserSession is the strict one: its list key must
 * exist, so a reply without it throws JsonTypeError instead of reading as empty.
 */
#pragma once

// The account's sign-in sessions and the device of each.

#include "model/json_read.h"

#include <QString>
#include <QTimeZone>

namespace veltra {

struct SessionDevice {
  std::optional<std::int64_t> eid;
  std::optional<std::string> appVersionName;
  // Integer part of any JSON number, so 3.9 reads as 3.
  std::optional<std::int64_t> appVersionCode;
  std::optional<std::string> osType;
  std::optional<std::string> osVersion;
  std::optional<std::string> osName;
  std::optional<std::string> deviceName;
  std::optional<std::string> model;
  std::optional<std::string> brand;
  std::optional<std::string> language;
  std::optional<std::string> uuid;
  std::optional<std::string> simCode;
  std::optional<std::string> deviceCountry;

  static SessionDevice fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const SessionDevice&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("eid", s.eid);
    v("appVersionName", s.appVersionName);
    v("appVersionCode", s.appVersionCode);
    v("osType", s.osType);
    v("osVersion", s.osVersion);
    v("osName", s.osName);
    v("deviceName", s.deviceName);
    v("model", s.model);
    v("brand", s.brand);
    v("language", s.language);
    v("uuid", s.uuid);
    v("simCode", s.simCode);
    v("deviceCountry", s.deviceCountry);
  }
};

struct UserSessionItem {
  std::optional<std::int64_t> userId;
  std::optional<std::string> token;
  std::optional<std::int64_t> createTime;  // ms since 1970-01-01 UTC
  std::optional<std::int64_t> ttl;
  // Strictly a JSON boolean: 0 or "false" throws JsonTypeError.
  std::optional<bool> invalid;
  std::optional<std::string> role;
  std::optional<std::int64_t> level;
  std::optional<std::int64_t> expireTime;
  // Read only from a JSON object through SessionDevice::fromJson; any other non-null value throws,
  // naming "device".
  std::optional<SessionDevice> device;

  static UserSessionItem fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const UserSessionItem&) const = default;

  // The sign-in day as yyyy-MM-dd in the given zone (none counts as 0).
  QString getLoginTime(const QTimeZone& zone = QTimeZone::systemTimeZone()) const;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("userId", s.userId);
    v("token", s.token);
    v("createTime", s.createTime);
    v("ttl", s.ttl);
    v("invalid", s.invalid);
    v("role", s.role);
    v("level", s.level);
    v("expireTime", s.expireTime);
    v("device", s.device);
  }
};

struct UserSession {
  // Optional, unlike list: a missing key simply leaves none.
  std::optional<std::int64_t> maxClient;
  std::vector<UserSessionItem> list;  // "list" must be present: its absence fails the reader

  static UserSession fromJson(const Json& obj);
  Json toJson() const;
  bool operator==(const UserSession&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("maxClient", s.maxClient);
    // Null counts as absent here too, so "list":null also throws, while an empty array reads as no
    // sessions.
    v("list", s.list, jsonio::required);
  }
};

}  // namespace veltra
