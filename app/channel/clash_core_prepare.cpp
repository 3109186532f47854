// Start-up preparation: the TUN driver library copied into the runtime folder, the core library
// bound once.
#include "channel/clash_core_client_impl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <stdexcept>

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/runtime_paths.h"
#include "veltra/platform/own_file.h"
#include "veltra/platform/process_info.h"

namespace veltra {

// Candidates are tried in a fixed order: the assets folder (the deps_ override or
// Paths::assets()), then the program folder's data/engine_assets/assets, then an assets folder in
// the current folder and its ancestors. The first path that is a regular file wins. For arch
// "arm64" each candidate ends in "wintun/bin/arm64/wintun.dll".
std::optional<QString> CoreClientImpl::findWintunOnDisk(const QString& arch) const {
  const QString tail = QStringLiteral("wintun/bin/") + arch + QStringLiteral("/wintun.dll");
  QStringList candidates;
  const QString assets = deps_.assetsDir.isEmpty() ? Paths::assets() : deps_.assetsDir;
  const QString program =
      deps_.programDir.isEmpty() ? QString::fromStdString(platform::executableDir()) : deps_.programDir;
  candidates << QDir(assets).filePath(tail)
             << QDir(program).filePath(QStringLiteral("data/engine_assets/assets/") + tail);
  QDir dir(deps_.currentDir.isEmpty() ? QDir::currentPath() : deps_.currentDir);
  // The current folder and up to five ancestors are added. The candidate is added before the root
  // check, so the root's assets folder is included. For example, /x/y adds /x/y/assets, /x/assets
  // and /assets, and then stops.
  for (int i = 0; i < 6; ++i) {
    candidates << dir.filePath(QStringLiteral("assets/") + tail);
    if (dir.isRoot() || !dir.cdUp()) break;
  }
  for (const QString& candidate : candidates) {
    if (QFileInfo(candidate).isFile()) {
      return candidate;
    }
  }
  return std::nullopt;
}

// If a copy already exists, it is kept. Otherwise the bytes come from the packaged asset, or
// failing that from the disk search. When nothing is found, a warning is logged and the method
// returns normally. A read or write error throws instead, and initBinary turns that into a failed
// start-up.
void CoreClientImpl::ensureWintun() {
  const QString target = QDir(ClashCoreConst::appSupportPath()).filePath(QStringLiteral("wintun.dll"));
  if (QFileInfo::exists(target)) {
    return;
  }
  const QString arch = ClashCoreClient::_windowsArchFolder(deps_.env);
  std::optional<QByteArray> bytes;
  try {
    bytes = deps_.loadAsset(QStringLiteral("assets/wintun/bin/") + arch + QStringLiteral("/wintun.dll"));
  } catch (const std::exception&) {
    AppLogger::coreError(QStringLiteral("wintun.dll asset load failed"),
                         describeException(std::current_exception()));
    bytes.reset();
  }
  if (!bytes) {
    if (auto found = findWintunOnDisk(arch)) {
      QFile file(*found);
      if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + found->toStdString() + ": " +
                                 file.errorString().toStdString());
      }
      bytes = file.readAll();
      if (file.error() != QFileDevice::NoError) {
        throw std::runtime_error("cannot read " + found->toStdString() + ": " +
                                 file.errorString().toStdString());
      }
    }
  }
  // An empty asset or file counts as not found, so no empty library is written. The target stays
  // absent, and the next call tries again.
  if (!bytes || bytes->isEmpty()) {
    AppLogger::core(QStringLiteral("wintun.dll copy failed: asset not found for ") + arch, AppLogLevel::warn);
    return;
  }
  // Written under a temporary name and renamed, so a crash mid-copy leaves no half library
  // that the existence check above would keep for ever.
  std::string why;
  if (!platform::replaceOwnFile(QDir::toNativeSeparators(target).toStdString(), bytes->toStdString(), true,
                                &why)) {
    throw std::runtime_error("cannot write " + target.toStdString() + ": " + why);
  }
  AppLogger::core(QStringLiteral("wintun.dll copied (") + arch + QStringLiteral(") to ") + target,
                  AppLogLevel::debug);
}

// A wintun failure fails initialisation. Binding happens only while mainThreadBinding_ is empty. A
// library that cannot be loaded only warns and still returns true, leaving the binding empty for
// the next call to retry. Any other exception returns false.
QCoro::Task<bool> CoreClientImpl::initBinary() {
  try {
    ensureWintun();
  } catch (const std::exception&) {
    AppLogger::coreError(QStringLiteral("Failed to initialize core resources"),
                         describeException(std::current_exception()));
    co_return false;
  }
  if (!mainThreadBinding_) {
    try {
      mainThreadBinding_ = deps_.binder();
    } catch (const ClashFfiLoadException&) {
      AppLogger::core(QStringLiteral("vodedovav FFI library not loaded at init: ") +
                          describeException(std::current_exception()),
                      AppLogLevel::warn);
    } catch (const std::exception&) {
      AppLogger::coreError(QStringLiteral("Failed to initialize core resources"),
                           describeException(std::current_exception()));
      co_return false;
    }
  }
  co_return true;
}

// PROCESSOR_ARCHITEW6432, which Windows sets for a 32-bit process on a 64-bit system, takes
// precedence over PROCESSOR_ARCHITECTURE. Matching is a lowercase substring test, so "arm64" must
// be checked before "arm", and "x86_64" before "x86". "AMD64" gives "amd64", while an unset or
// unknown value also falls back to "amd64".
QString ClashCoreClient::_windowsArchFolder(
    const std::function<std::optional<std::string>(const std::string&)>& env) {
  std::optional<std::string> value = env("PROCESSOR_ARCHITEW6432");
  if (!value) {
    value = env("PROCESSOR_ARCHITECTURE");
  }
  const QString arch = QString::fromStdString(value.value_or(std::string())).toLower();
  if (arch.contains(QLatin1String("arm64"))) return QStringLiteral("arm64");
  if (arch.contains(QLatin1String("arm"))) return QStringLiteral("arm");
  if (arch.contains(QLatin1String("amd64"))) return QStringLiteral("amd64");
  if (arch.contains(QLatin1String("x86_64"))) return QStringLiteral("amd64");
  if (arch.contains(QLatin1String("x86"))) return QStringLiteral("x86");
  return QStringLiteral("amd64");
}

}  // namespace veltra
