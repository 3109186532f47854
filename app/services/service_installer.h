#pragma once

// Repair of the privileged service: the installer shipped beside the program is handed to the
// system; without one, the program's folder is opened so the user can see what is missing.
// Only the program's own folder is searched: a user-writable folder could hold a planted file.

#include <QCoroTask>
#include <QString>

#include <array>
#include <functional>
#include <optional>

#include "veltra/platform/desktop_open.h"

namespace veltra {

class ServiceInstaller {
 public:
  // Searched in this order; the first that exists is used.
  static constexpr std::array<const char*, 3> kInstallerNames = {
      "veltra-service-installer.exe", "veltra-service-install.bat", "veltra-service-install.ps1"};

  // Whether a path is a regular file (the real check by default).
  using FileProbe = std::function<bool(const QString& absolutePath)>;
  // Hands a file or folder to the desktop (platform::openWithDesktop on a worker by default).
  using Opener = std::function<QCoro::Task<platform::DesktopOpenResult>(QString absolutePath)>;

  enum class Outcome { installerStarted, folderOpened, folderNotOpened };
  struct Result {
    Outcome outcome = Outcome::folderNotOpened;
    QString path;   // the installer, or the folder
    QString error;  // why the folder could not be opened
  };

  ServiceInstaller();
  ServiceInstaller(QString programFolder, FileProbe probe, Opener opener);

  // The folder of the running program (platform::executableDir()).
  static QString defaultProgramFolder();

  // The absolute path of the first installer in the folder, or none.
  std::optional<QString> findInstaller() const;

  // Hands the installer to the system, or opens the folder when there is none. Fails with
  // std::runtime_error when an installer exists but could not be started.
  QCoro::Task<Result> run() const;

  const QString& programFolder() const { return programFolder_; }

 private:
  QString programFolder_;
  FileProbe probe_;
  Opener opener_;
};

}  // namespace veltra
