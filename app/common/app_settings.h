#pragma once

// Settings of the implementation: the backend's base addresses and the geo-IP services, read once
// at start-up from a settings file, with built-in defaults for what may be built in. Secrets have
// no built-in value.

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

namespace veltra {

struct AppSettings {
  // Backend base addresses in order of preference, each "https://" and a host (a port is allowed,
  // a path is not). The first is the default.
  QStringList backendCandidates;
  // Geo-IP services: the first two over HTTPS, the third over plain HTTP.
  QString geoIpDetailBase;
  QString geoIpGeoBase;
  QString geoIpQueryBase;
  // Web sign-in: the providers' authorization and token origins, the client identities and the
  // service's web site (an HTTPS origin; "/loginCallback" below it is the redirect address). The
  // client secret has no built-in value and is never logged.
  QString googleAuthBase;
  QString googleTokenBase;
  QString appleAuthBase;
  QString googleClientId;
  QString googleClientSecret;
  QString appleServicesId;
  QString serviceWebSite;
  // CA certificates trusted besides the system's. Set only by code (tests, local runs), never read
  // from the file.
  QList<QSslCertificate> extraCaCertificates;

  static AppSettings defaults();

  // The settings in effect: the defaults until load() or set() replaced them.
  static const AppSettings& current();
  static void set(AppSettings settings);

  // Reads the settings file. A missing file keeps the defaults; a file that cannot be read, or a
  // value that is not valid, keeps the default of that value and returns false with a reason.
  static bool load(const QString& path, QString* problem = nullptr);
  // "veltra_settings.json" beside the program.
  static QString defaultFilePath();

  // A base address of the form the settings accept for the given scheme(s).
  static bool isValidBase(const QString& url, const QStringList& schemes);
};

}  // namespace veltra
