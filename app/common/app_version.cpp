/*
 * Produces the application's version text once per process and caches it behind a mutex, with a
 * reader that tests can replace. It also stamps configuration request bodies with version fields.
 * current() picks the reader under the lock and calls it outside the lock, then stores whichever
 * result reaches the cache first.
 */
#include "common/app_version.h"

#include "veltra/platform/device_info.h"

#include <QCoreApplication>

#include <mutex>

namespace veltra {

namespace {

std::mutex g_mutex;
std::optional<QString> g_cached;
AppVersion::Reader g_reader;

// The program's package information: the version block on Windows, the build's version
// elsewhere, where Qt knows no version of its own.
std::optional<std::string> defaultReader() {
  // Package information comes first; Qt's application version is used only when that is empty.
  std::string product = platform::readPackageInfo().productVersion;
  if (!product.empty()) return product;
  const QString version = QCoreApplication::applicationVersion();
  if (version.isNull()) {
    return std::nullopt;
  }
  return version.toStdString();
}

}  // namespace

QString AppVersion::current() {
  AppVersion::Reader reader;
  {
    std::lock_guard lock(g_mutex);
    if (g_cached) {
      return *g_cached;
    }
    // The reader is copied so it can run without the lock held.
    reader = g_reader ? g_reader : AppVersion::Reader(defaultReader);
  }
  QString result;
  try {
    const std::optional<std::string> product = reader();
    std::string text = product.value_or(std::string());
    const auto plus = text.find('+');
    // Build metadata is cut off, e.g. "1.4.2+build7" becomes "1.4.2".
    if (plus != std::string::npos) {
      text.resize(plus);
    }
    result = QString::fromStdString(text).trimmed();
    if (result.isEmpty()) {
      result = QStringLiteral("0.0.0");
    }
  } catch (...) {
    result = QStringLiteral("0.0.0");
  }
  std::lock_guard lock(g_mutex);
  // Two threads may both run the reader; the first to store wins, so every caller gets the same
  // text.
  if (!g_cached) {
    g_cached = result;
  }
  return *g_cached;
}

void AppVersion::setReaderForTesting(Reader reader) {
  std::lock_guard lock(g_mutex);
  g_reader = std::move(reader);
}

void AppVersion::resetForTesting() {
  std::lock_guard lock(g_mutex);
  g_cached.reset();
  g_reader = nullptr;
}

nlohmann::ordered_json withConfigVersionParams(const nlohmann::ordered_json& body,
                                               const std::string& clientVersion) {
  // A body that is not an object, such as an array or null, is replaced by an empty object rather
  // than merged.
  nlohmann::ordered_json out = body.is_object() ? body : nlohmann::ordered_json::object();
  out["clientVersion"] = clientVersion;
  out["configVersion"] = 5;
  out["version"] = 5;
  return out;
}

}  // namespace veltra
