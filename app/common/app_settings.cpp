/*
 * Holds one process-wide AppSettings value that starts from built-in defaults and can be replaced
 * from a JSON settings file. load() copies the current settings and parses the file within a size
 * limit. It then overwrites only the backend, geo-IP and sign-in values that pass validation. An
 * invalid entry is named in the problem text and keeps its previous value, while valid entries in
 * the same file still apply. isValidBase() decides which address strings count as a bare origin,
 * and current() and set() read and replace the shared value.
 */
#include "common/app_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "veltra/bounded/bounded_json.h"

namespace veltra {

namespace {

// Function-local static, built on first use, so the defaults exist before any load() or set()
// regardless of static initialization order.
AppSettings& slot() {
  static AppSettings settings = AppSettings::defaults();
  return settings;
}

// 1 << 20 bytes, that is 1 MiB; larger files are refused before anything is read.
constexpr qint64 kMaxSettingsBytes = 1 << 20;
// Limit, in bytes of the UTF-8 string, on each free-text sign-in value.
constexpr std::size_t kMaxSettingText = 4096;

bool isLoopbackHost(const QString& host) {
  return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") ||
         host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

}  // namespace

// The client identities and secret stay empty; only addresses get built-in values.
AppSettings AppSettings::defaults() {
  AppSettings s;
  // Placeholders that never resolve: a deployment names its real hosts in the settings file.
  s.backendCandidates = {
      QStringLiteral("https://api1.veltra.invalid"), QStringLiteral("https://api2.veltra.invalid"),
      QStringLiteral("https://api3.veltra.invalid"), QStringLiteral("https://api4.veltra.invalid")};
  s.geoIpDetailBase = QStringLiteral("https://ipapi.co");
  s.geoIpGeoBase = QStringLiteral("https://get.geojs.io");
  // The only default over plain HTTP, and the only geo-IP key for which load() also accepts http.
  s.geoIpQueryBase = QStringLiteral("http://ip-api.com");
  s.googleAuthBase = QStringLiteral("https://accounts.google.com");
  s.googleTokenBase = QStringLiteral("https://www.googleapis.com");
  s.appleAuthBase = QStringLiteral("https://appleid.apple.com");
  s.serviceWebSite = QStringLiteral("https://www.veltra.invalid");
  return s;
}

const AppSettings& AppSettings::current() { return slot(); }

void AppSettings::set(AppSettings settings) { slot() = std::move(settings); }

QString AppSettings::defaultFilePath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("veltra_settings.json"));
}

bool AppSettings::isValidBase(const QString& text, const QStringList& schemes) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || !schemes.contains(url.scheme()) || url.host().isEmpty()) return false;
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return false;
  return url.path().isEmpty() || url.path() == QLatin1String("/");
}

bool AppSettings::load(const QString& path, QString* problem) {
  // Starts from current(), not defaults(), so keys absent from the file keep whatever an earlier
  // set() or load() left.
  AppSettings settings = current();
  QFile file(path);
  // A missing file is not an error: the shared settings stay as they are and problem is left
  // untouched.
  if (!file.exists()) return true;
  // The size is checked after opening and before readAll(), so an oversized file is never read
  // into memory.
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxSettingsBytes) {
    if (problem != nullptr) *problem = QStringLiteral("settings file cannot be read");
    return false;
  }
  const QByteArray bytes = file.readAll();
  const auto parsed = veltra::bounded::parseJson<nlohmann::ordered_json>(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  // An unparsable file or a top level that is not an object rejects the whole file, with nothing
  // changed.
  if (!parsed || !parsed->is_object()) {
    if (problem != nullptr) *problem = QStringLiteral("settings file is not a JSON object");
    return false;
  }
  const nlohmann::ordered_json& doc = *parsed;

  QStringList problems;
  const auto trimmedBase = [](QString s) {
    while (s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
  };
  if (const auto backend = doc.find("backend"); backend != doc.end() && backend->is_object()) {
    if (const auto list = backend->find("candidates"); list != backend->end()) {
      QStringList candidates;
      // All-or-nothing: a non-array, an empty array, or any bad or duplicate entry keeps the
      // previous candidates whole.
      bool valid = list->is_array() && !list->empty();
      if (valid) {
        for (const auto& item : *list) {
          // A non-string item becomes an empty string, which isValidBase() rejects.
          const QString url =
              item.is_string() ? trimmedBase(QString::fromStdString(item.get<std::string>())) : QString();
          if (!isValidBase(url, {QStringLiteral("https")}) || candidates.contains(url)) {
            valid = false;
            break;
          }
          candidates.append(url);
        }
      }
      if (valid)
        settings.backendCandidates = candidates;
      else
        problems.append(QStringLiteral("backend.candidates"));
    }
  }
  // A missing or non-object section is skipped silently, unlike a bad value inside it.
  if (const auto geo = doc.find("geoIp"); geo != doc.end() && geo->is_object()) {
    // Each key is handled on its own: a bad one is reported and keeps its old value without
    // affecting the others.
    const auto read = [&](const char* key, QString& target, const QStringList& schemes) {
      const auto it = geo->find(key);
      if (it == geo->end()) return;
      const QString url =
          it->is_string() ? trimmedBase(QString::fromStdString(it->get<std::string>())) : QString();
      if (isValidBase(url, schemes))
        target = url;
      else
        problems.append(QStringLiteral("geoIp.") + QLatin1String(key));
    };
    read("detail", settings.geoIpDetailBase, {QStringLiteral("https")});
    read("geo", settings.geoIpGeoBase, {QStringLiteral("https")});
    read("query", settings.geoIpQueryBase, {QStringLiteral("http"), QStringLiteral("https")});
  }
  if (const auto signIn = doc.find("signIn"); signIn != doc.end() && signIn->is_object()) {
    // Origins: HTTPS, or plain HTTP on a loopback host for local runs.
    const auto readBase = [&](const char* key, QString& target) {
      const auto it = signIn->find(key);
      if (it == signIn->end()) return;
      const QString url =
          it->is_string() ? trimmedBase(QString::fromStdString(it->get<std::string>())) : QString();
      const bool loopbackHttp =
          isValidBase(url, {QStringLiteral("http")}) && isLoopbackHost(QUrl(url).host());
      if (isValidBase(url, {QStringLiteral("https")}) || loopbackHttp)
        target = url;
      else
        problems.append(QStringLiteral("signIn.") + QLatin1String(key));
    };
    const auto readText = [&](const char* key, QString& target) {
      const auto it = signIn->find(key);
      if (it == signIn->end()) return;
      // The length is checked on the raw UTF-8 bytes before conversion; an empty string is
      // accepted and clears the value.
      if (it->is_string() && it->get_ref<const std::string&>().size() <= kMaxSettingText)
        target = QString::fromStdString(it->get<std::string>());
      else
        problems.append(QStringLiteral("signIn.") + QLatin1String(key));
    };
    readBase("googleAuthBase", settings.googleAuthBase);
    readBase("googleTokenBase", settings.googleTokenBase);
    readBase("appleAuthBase", settings.appleAuthBase);
    readBase("webSite", settings.serviceWebSite);
    readText("googleClientId", settings.googleClientId);
    readText("googleClientSecret", settings.googleClientSecret);
    readText("appleServicesId", settings.appleServicesId);
  }
  set(std::move(settings));
  if (!problems.isEmpty() && problem != nullptr) {
    *problem =
        QStringLiteral("invalid settings kept at their defaults: ") + problems.join(QStringLiteral(", "));
  }
  // True only when no value was bad; problem then lists the key names joined, e.g.
  // "backend.candidates, geoIp.query".
  return problems.isEmpty();
}

}  // namespace veltra
