/*
 * Finds the service installer in the program's folder and hands it to the desktop, or opens the
 * folder when none is there. The file check and the opener can be passed in. When either is empty
 * the constructor fills in the real one, so findInstaller and run call them without checking.
 */
#include "services/service_installer.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

#include "utils/desktop_open_async.h"
#include "veltra/platform/process_info.h"

namespace veltra {

ServiceInstaller::ServiceInstaller() : ServiceInstaller(defaultProgramFolder(), {}, {}) {}

ServiceInstaller::ServiceInstaller(QString programFolder, FileProbe probe, Opener opener)
    : programFolder_(std::move(programFolder)), probe_(std::move(probe)), opener_(std::move(opener)) {
  if (!probe_) {
    // Only a regular file that is not a symbolic link counts.
    probe_ = [](const QString& path) {
      const QFileInfo info(path);
      return info.isFile() && !info.isSymLink();
    };
  }
  if (!opener_) {
    opener_ = openWithDesktopAsync;
  }
}

QString ServiceInstaller::defaultProgramFolder() { return QString::fromStdString(platform::executableDir()); }

std::optional<QString> ServiceInstaller::findInstaller() const {
  // An empty or relative folder finds no installer, and run then falls back to opening that folder
  // as it stands.
  if (programFolder_.isEmpty() || !QDir::isAbsolutePath(programFolder_)) {
    return std::nullopt;
  }
  for (const char* name : kInstallerNames) {
    const QString path = QDir::toNativeSeparators(QDir(programFolder_).filePath(QString::fromLatin1(name)));
    if (probe_(path)) {
      return path;
    }
  }
  return std::nullopt;
}

QCoro::Task<ServiceInstaller::Result> ServiceInstaller::run() const {
  const std::optional<QString> installer = findInstaller();
  if (installer) {
    const QString path = *installer;
    auto startTask = opener_(path);
    auto started = co_await startTask;
    if (!started.ok) {
      // An installer that fails to start is thrown to the caller, while a folder that fails to
      // open comes back as a Result.
      throw std::runtime_error("the installer could not be started: " + started.error);
    }
    co_return Result{Outcome::installerStarted, *installer, {}};
  }
  const QString folder = QDir::toNativeSeparators(programFolder_);
  // An unknown folder is reported without calling the opener.
  if (folder.isEmpty()) {
    co_return Result{Outcome::folderNotOpened, folder, QStringLiteral("the program's folder is unknown")};
  }
  auto openTask = opener_(folder);
  auto opened = co_await openTask;
  if (!opened.ok) {
    co_return Result{Outcome::folderNotOpened, folder, QString::fromStdString(opened.error)};
  }
  co_return Result{Outcome::folderOpened, folder, {}};
}

}  // namespace veltra
