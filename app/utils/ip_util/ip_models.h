/*
 * Declares plain records for the geo-IP JSON answers, plus the combined IpModel that callers
 * receive. Each answer type lists its JSON keys once, in a static visit template. readGeo drives
 * visit with a GeoReader to fill a record, and toJson hands the same record to
 * jsonio::writeWithVisit. A key added to visit is therefore picked up in both directions.
 */
#pragma once

// The geo-IP lookup's result and the answers of the three public services and the backend.

#include "model/json_read.h"

#include <QString>

namespace veltra {

// Reads like jsonio::Reader, and takes a field of any JSON value as it is.
class GeoReader : public jsonio::Reader {
 public:
  using jsonio::Reader::Reader;
  using jsonio::Reader::operator();
  // Overload for Json fields: a present member is copied whatever its JSON type, and an absent one
  // becomes JSON null, so the field never keeps an earlier value.
  void operator()(const char* key, Json& field) const {
    const Json* v = jsonio::member(object(), key);
    field = v ? *v : Json(nullptr);
  }
};

// Starts from a default-constructed record and lets T::visit call the reader once per key; T must
// provide a static visit that takes the record and the reader.
template <typename T>
T readGeo(const Json& obj) {
  T record;
  GeoReader reader(obj);
  T::visit(record, reader);
  return record;
}

struct IpModel {
  // The strings start as empty strings, not as absent values; stillLooking in ip_utils.cpp treats
  // an empty ip as meaning that no service has answered yet.
  std::optional<std::string> ip = std::string();
  std::optional<std::string> region = std::string();
  std::optional<std::string> isp = std::string();
  std::optional<std::string> country = std::string();
  std::optional<std::string> countryCode = std::string();
  std::optional<std::string> city = std::string();
  double lat = 0;
  double lon = 0;

  // Member-wise equality over all eight fields, with the coordinates compared exactly.
  bool operator==(const IpModel&) const = default;
};

// Answer of the detail service, with snake_case keys; getIpInfo takes ip, region, org, country,
// country_code, city and the two coordinates from it.
struct GeoIpDetailData {
  using Text = std::optional<std::string>;
  Text ip, network, version, city, region, region_code, country, country_name, country_code,
      country_code_iso3, country_capital, country_tld, continent_code;
  std::optional<bool> in_eu;
  Json postal;  // any value, kept as it is
  std::optional<double> latitude, longitude;
  Text timezone, utc_offset, country_calling_code, currency, currency_name, languages;
  std::optional<std::int64_t> country_area, country_population;
  Text asn, org;

  static GeoIpDetailData fromJson(const Json& obj) { return readGeo<GeoIpDetailData>(obj); }
  Json toJson() const { return jsonio::writeWithVisit(*this); }

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("ip", s.ip);
    v("network", s.network);
    v("version", s.version);
    v("city", s.city);
    v("region", s.region);
    v("region_code", s.region_code);
    v("country", s.country);
    v("country_name", s.country_name);
    v("country_code", s.country_code);
    v("country_code_iso3", s.country_code_iso3);
    v("country_capital", s.country_capital);
    v("country_tld", s.country_tld);
    v("continent_code", s.continent_code);
    v("in_eu", s.in_eu);
    v("postal", s.postal);
    v("latitude", s.latitude);
    v("longitude", s.longitude);
    v("timezone", s.timezone);
    v("utc_offset", s.utc_offset);
    v("country_calling_code", s.country_calling_code);
    v("currency", s.currency);
    v("currency_name", s.currency_name);
    v("languages", s.languages);
    v("country_area", s.country_area);
    v("country_population", s.country_population);
    v("asn", s.asn);
    v("org", s.org);
  }
};

// Answer of the geo service, whose coordinates arrive as text; getIpInfo converts them with
// textCoordinate and takes no region or city from this answer.
struct GeoIpData {
  using Text = std::optional<std::string>;
  Text latitude, longitude;
  std::optional<std::int64_t> accuracy;
  Text timezone, organization;
  // Unlike GeoIpDetailData, this answer's asn is read as a number.
  std::optional<std::int64_t> asn;
  Text country, area_code, organization_name, country_code, country_code3, continent_code, ip;

  static GeoIpData fromJson(const Json& obj) { return readGeo<GeoIpData>(obj); }
  Json toJson() const { return jsonio::writeWithVisit(*this); }

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("latitude", s.latitude);
    v("longitude", s.longitude);
    v("accuracy", s.accuracy);
    v("timezone", s.timezone);
    v("organization", s.organization);
    v("asn", s.asn);
    v("country", s.country);
    v("area_code", s.area_code);
    v("organization_name", s.organization_name);
    v("country_code", s.country_code);
    v("country_code3", s.country_code3);
    v("continent_code", s.continent_code);
    v("ip", s.ip);
  }
};

// Answer of the query service, with camelCase keys; getIpInfo takes the address from query, the
// region from regionName and the provider from isp.
struct GeoIpQueryData {
  using Text = std::optional<std::string>;
  Text status, country, countryCode, region, regionName, city, zip;
  std::optional<double> lat, lon;
  Text timezone, isp, org, as, query;

  static GeoIpQueryData fromJson(const Json& obj) { return readGeo<GeoIpQueryData>(obj); }
  Json toJson() const { return jsonio::writeWithVisit(*this); }

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("status", s.status);
    v("country", s.country);
    v("countryCode", s.countryCode);
    v("region", s.region);
    v("regionName", s.regionName);
    v("city", s.city);
    v("zip", s.zip);
    v("lat", s.lat);
    v("lon", s.lon);
    v("timezone", s.timezone);
    v("isp", s.isp);
    v("org", s.org);
    v("as", s.as);
    v("query", s.query);
  }
};

// Payload of the backend's answer, nested under the data key of MyGeoIpData.
struct MyGeoIpDataData {
  using Text = std::optional<std::string>;
  Text ip, country, countryCode, region, city, isp;
  std::optional<double> lat, lon;

  static MyGeoIpDataData fromJson(const Json& obj) { return readGeo<MyGeoIpDataData>(obj); }
  Json toJson() const { return jsonio::writeWithVisit(*this); }

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("ip", s.ip);
    v("country", s.country);
    v("countryCode", s.countryCode);
    v("region", s.region);
    v("city", s.city);
    v("isp", s.isp);
    v("lat", s.lat);
    v("lon", s.lon);
  }
};

// Backend envelope; getIpInfo uses data only when code is present and equal to 0.
struct MyGeoIpData {
  std::optional<std::int64_t> code;
  std::optional<std::string> msg;
  std::optional<MyGeoIpDataData> data;

  static MyGeoIpData fromJson(const Json& obj) { return readGeo<MyGeoIpData>(obj); }
  Json toJson() const { return jsonio::writeWithVisit(*this); }
  // The JSON encoding.
  QString toString() const { return QString::fromStdString(toJson().dump()); }

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("code", s.code);
    v("msg", s.msg);
    v("data", s.data);
  }
};

}  // namespace veltra
