/*
 * Finds the machine's public address and location by trying geo-IP sources in a fixed order: the
 * detail service up to twice, then the geo service, then the query service, then the backend. It
 * stops as soon as one of them settles the model. A process-wide IpUtils is built lazily and owns
 * its own HttpClient. The backend lookup is read on each call, whereas the timeout is read only
 * when the instance is built.
 */
#include "utils/ip_util/ip_utils.h"

#include "common/error_text.h"

#include "common/app_logger.h"
#include "common/app_settings.h"
#include "http/app_http.h"

namespace veltra {

namespace {

std::unique_ptr<IpUtils>& slot() {
  static std::unique_ptr<IpUtils> instance;
  return instance;
}

IpUtils::BackendLookup& backendLookup() {
  static IpUtils::BackendLookup lookup;
  return lookup;
}

std::chrono::milliseconds& serviceTimeout() {
  static std::chrono::milliseconds timeout = IpUtils::kTimeout;
  return timeout;
}

// True only while ip is an empty string, the initial state; once any answer assigns an absent or a
// non-empty ip, the remaining sources are skipped.
bool stillLooking(const IpModel& model) { return model.ip && model.ip->empty(); }

// A coordinate sent as text; 0 when it is none or not a number.
double textCoordinate(const std::optional<std::string>& text) {
  bool ok = false;
  const double value = QString::fromStdString(text.value_or("0")).trimmed().toDouble(&ok);
  return ok ? value : 0;
}

}  // namespace

IpUtils& IpUtils::instance() {
  // Created on first use and kept until release or a testing call drops it.
  if (!slot()) slot().reset(new IpUtils());
  return *slot();
}

void IpUtils::release() { slot().reset(); }

void IpUtils::setBackendLookupForTesting(BackendLookup lookup) { backendLookup() = std::move(lookup); }

void IpUtils::setTimeoutForTesting(std::chrono::milliseconds timeout) {
  slot().reset();
  serviceTimeout() = timeout;
}

void IpUtils::resetForTesting() {
  slot().reset();
  backendLookup() = nullptr;
  serviceTimeout() = kTimeout;
}

IpUtils::IpUtils() {
  HttpClientConfig config;
  // All three timeouts take the value current when the instance is built, so setTimeoutForTesting
  // drops the instance and the next instance() call applies the new value.
  config.connectTimeout = config.sendTimeout = config.receiveTimeout = serviceTimeout();
  // No stages: neither the token nor the device header goes to outside services.
  client_ = std::make_unique<HttpClient>(config);
}

// The answer when it is status 200 with a JSON object; nothing for another 2xx status. Throws
// for every failure.
QCoro::Task<std::optional<Json>> IpUtils::_fetchObject(QString url) {
  HttpRequestOptions options = client_->newRequest("GET", url);
  const HttpResponse response = co_await client_->fetch(std::move(options));
  if (response.status != 200) co_return std::nullopt;
  if (!response.body.isJsonObject()) throw JsonTypeError("the answer is not a JSON object");
  co_return response.body.json;
}

QCoro::Task<IpModel> IpUtils::getIpInfo() {
  const AppSettings settings = AppSettings::current();
  IpModel model;
  const QString detailUrl = settings.geoIpDetailBase + QStringLiteral("/json/");
  const QString geoUrl = settings.geoIpGeoBase + QStringLiteral("/v1/ip/geo.json");
  const QString queryUrl = settings.geoIpQueryBase + QStringLiteral("/json");

  // The detail service gets two attempts, the loop ends early once the model is settled, and only
  // the first attempt's failure is logged.
  for (int attempt = 0; attempt < 2 && stillLooking(model); ++attempt) {
    try {
      if (const auto object = co_await _fetchObject(detailUrl)) {
        const auto d = GeoIpDetailData::fromJson(*object);
        model = IpModel{d.ip,
                        d.region,
                        d.org,
                        d.country,
                        d.country_code,
                        d.city,
                        d.latitude.value_or(0),
                        d.longitude.value_or(0)};
      }
    } catch (...) {
      if (attempt == 0)
        AppLogger::warn(QStringLiteral("ip lookup detail service failed: ") +
                        describeException(std::current_exception()));
    }
  }

  if (stillLooking(model)) {
    try {
      if (const auto object = co_await _fetchObject(geoUrl)) {
        const auto d = GeoIpData::fromJson(*object);
        model =
            IpModel{d.ip,           std::string(), d.organization_name,        d.country,
                    d.country_code, std::string(), textCoordinate(d.latitude), textCoordinate(d.longitude)};
      }
    } catch (...) {
    }
  }

  if (stillLooking(model)) {
    try {
      if (const auto object = co_await _fetchObject(queryUrl)) {
        const auto d = GeoIpQueryData::fromJson(*object);
        model = IpModel{d.query,           d.regionName,     d.isp, d.country, d.countryCode, d.city,
                        d.lat.value_or(0), d.lon.value_or(0)};
      }
    } catch (...) {
    }
  }

  if (stillLooking(model)) {
    try {
      // The injected lookup is copied before use; without one, the request goes through the
      // application's shared AppHttp instance.
      const auto lookup = backendLookup();
      HttpResponse response;
      if (lookup) {
        response = co_await lookup();
      } else {
        response = co_await AppHttp::getInstance().rawGet();
      }
      if (response.status == 200) {
        if (!response.body.isJsonObject()) throw JsonTypeError("the answer is not a JSON object");
        const auto answer = MyGeoIpData::fromJson(response.body.json);
        // Only code 0 counts as success; when data is missing, a record of absent fields is used,
        // so ip becomes absent and the search counts as settled.
        if (answer.code && *answer.code == 0) {
          const MyGeoIpDataData d = answer.data.value_or(MyGeoIpDataData{});
          model = IpModel{
              d.ip, d.region, d.isp, d.country, d.countryCode, d.city, d.lat.value_or(0), d.lon.value_or(0)};
        }
      }
    } catch (...) {
      // Backend failures are logged, whereas failures of the geo and query services are dropped
      // silently.
      AppLogger::warn(QStringLiteral("ip lookup geoIp failed: ") +
                      describeException(std::current_exception()));
    }
  }
  // When every source fails, the model is still the default one, with an empty ip and zero
  // coordinates.
  co_return model;
}

}  // namespace veltra
