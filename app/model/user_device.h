/*
 * Holds this device's description as optional texts plus coordinates, converted to and from JSON
 * in the fixed key order of visit().
 */
#pragma once

// This device's description, sent with sign-in requests and as the "device" header.

#include "model/json_read.h"

namespace veltra {

struct UserDevice {
  // Starts as an empty text rather than none, so a fresh record writes "model":"" while the other
  // optional fields write null.
  std::optional<std::string> model = std::string();  // a new record has an empty model
  std::optional<std::string> osVersion;
  std::optional<std::string> language;
  std::optional<std::string> deviceCountryCode;
  std::optional<std::string> brand;
  std::optional<std::string> osType;
  std::optional<std::string> appVersionName;
  // Read from any JSON number with the fraction dropped; a text here throws JsonTypeError.
  std::optional<std::int64_t> appVersionCode;
  std::optional<std::string> osName;
  std::optional<std::string> ipAddress;
  std::optional<std::string> isp;
  std::optional<std::string> countryCode;
  std::optional<std::string> country;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<std::string> deviceName;
  std::optional<std::string> deviceCountry;
  std::optional<std::string> uuid;
  std::optional<std::string> packageName;
  std::optional<std::string> flavor;
  // Plain doubles: an absent or null key keeps 0, and toJson() always writes a number here, never
  // null.
  double lat = 0;
  double lon = 0;

  static UserDevice fromJson(const Json& obj);
  Json toJson() const;

  bool operator==(const UserDevice&) const = default;

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("model", s.model);
    v("osVersion", s.osVersion);
    v("language", s.language);
    v("deviceCountryCode", s.deviceCountryCode);
    v("brand", s.brand);
    v("osType", s.osType);
    v("appVersionName", s.appVersionName);
    v("appVersionCode", s.appVersionCode);
    v("osName", s.osName);
    v("ipAddress", s.ipAddress);
    v("isp", s.isp);
    v("countryCode", s.countryCode);
    v("country", s.country);
    v("region", s.region);
    v("city", s.city);
    v("deviceName", s.deviceName);
    v("deviceCountry", s.deviceCountry);
    v("uuid", s.uuid);
    v("packageName", s.packageName);
    v("flavor", s.flavor);
    // This order is the order of the written object, since Writer fills an ordered_json.
    v("lat", s.lat);
    v("lon", s.lon);
  }
};

}  // namespace veltra
