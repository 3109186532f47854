#pragma once

// The runtime folder of the application and the fixed paths below it.

#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace veltra {

// Pure path helpers. They take the separator so the Windows forms can be checked anywhere.
namespace paths {

// Joins two paths with the separator; an absolute second path replaces the first.
std::string join(const std::string& base, const std::string& child, char separator);

// Collapses repeated separators, "." and ".." segments and turns both '/' and '\' into the separator.
// A drive ("C:"), a UNC prefix or a leading root is kept; ".." never climbs above the root.
std::string normalize(const std::string& path, char separator);

// The folder part of a path ("" when it has none).
std::string parentOf(const std::string& path, char separator);

// Everything runtimeDir needs from the machine, injectable for tests.
struct RuntimeDirInputs {
  std::string programDir;                                             // folder of the running program
  std::function<bool(const std::string&)> isWritable;                 // probe of a folder
  std::function<std::optional<std::string>(const std::string&)> env;  // environment lookup
  char separator = '\\';
  // POSIX: whether a folder below the program's may serve (made when missing, it must be the
  // user's own and closed to others); empty where no such check is made (Windows).
  std::function<bool(const std::string&)> isOwnPrivate;
};

// The program's folder when it is writable; else "Veltra" under LOCALAPPDATA, else APPDATA,
// else the program's folder. A variable that is empty or not a full path counts as absent.
// With isOwnPrivate (POSIX) each of these folders must pass it, and "Veltra" under
// $XDG_STATE_HOME and then under $HOME/.local/state come before the one in the program's
// folder: a folder that another user made or can write is passed over.
std::string chooseRuntimeDir(const RuntimeDirInputs& inputs);

std::string logPathFor(const std::string& runtimeDir, char separator);
std::string coreLogPathFor(const std::string& runtimeDir, char separator);
std::string configPathFor(const std::string& runtimeDir, char separator);
// The assets folder of an installation, from the full path of its program.
std::string assetsFor(const std::string& programPath, char separator);

}  // namespace paths

// The runtime folder, set once at start-up, and the paths derived from it.
class ClashCoreConst {
 public:
  // The runtime folder chosen now (checks and probes the program's folder on every call).
  static QString runtimeDir();

  // Set once by the start-up sequence; a second call throws std::logic_error naming "appSupportPath".
  static void setAppSupportPath(const QString& path);
  // Throws std::logic_error naming "appSupportPath" before it has been set.
  static QString appSupportPath();
  static QString logPath();
  static QString coreLogPath();
  static QString configPath();

  // Writes and deletes ".veltra_write_probe" in the folder; any failure answers false.
  static bool _isWritableDir(const QString& dir);
  // The program's folder serves as the runtime folder only when it is the user's own, no other
  // user can write to it, and the probe succeeds.
  static bool _isUsableProgramDir(const QString& dir);
  // POSIX: a runtime folder other than the program's, made owner-only when missing, serves only
  // when it is a real folder of the user's that no other user can write to, and so is its "log".
  static bool _isOwnRuntimeDir(const QString& dir);

  static void resetForTesting();
};

class Paths {
 public:
  // <program folder>/data/engine_assets/assets
  static QString assets();
};

}  // namespace veltra
