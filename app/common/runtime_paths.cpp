/*
 * Derives the application's runtime folders. The paths namespace splits, joins and normalizes
 * paths for a given separator as plain strings, without touching the disk. chooseRuntimeDir picks
 * a folder from injected inputs (program folder, environment lookup, writability and privacy
 * probes), so the rules can run with either separator. ClashCoreConst supplies those inputs from
 * the platform, keeps the support path, which is set once under a mutex, and builds the log,
 * core-log and config paths from it. Paths::assets resolves against the executable's path.
 */
#include "common/runtime_paths.h"

#include "veltra/platform/env.h"
#include "veltra/platform/own_file.h"
#include "veltra/platform/process_info.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef _WIN32
#include <sys/stat.h>

#include <cerrno>
#endif

#include <mutex>
#include <stdexcept>
#include <vector>

namespace veltra {

namespace paths {
namespace {

// Both slashes count as separators whichever separator is chosen, so mixed input splits the same
// way.
bool isSep(char c) { return c == '/' || c == '\\'; }

// Splits a path into its root ("", "/", "C:", "C:\", "\\") and the rest.
void splitRoot(const std::string& path, char sep, std::string* root, std::string* rest) {
  // Example with '\\': "C:\\a" gives root "C:\\" and rest "a", and "C:a" gives root "C:" and rest
  // "a"; the root is rebuilt with sep, so "C:/a" also gives "C:\\".
  if (sep == '\\' && path.size() >= 2 &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':') {
    root->assign(1, path[0]);
    root->push_back(':');
    if (path.size() >= 3 && isSep(path[2])) {
      root->push_back(sep);
      *rest = path.substr(3);
    } else {
      *rest = path.substr(2);
    }
    return;
  }
  // Example: "\\\\srv\\share" gives root "\\\\" and rest "srv\\share".
  if (sep == '\\' && path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    *root = std::string(2, sep);
    *rest = path.substr(2);
    return;
  }
  if (!path.empty() && isSep(path[0])) {
    *root = std::string(1, sep);
    *rest = path.substr(1);
    return;
  }
  root->clear();
  *rest = path;
}

bool isAbsolute(const std::string& path, char sep) {
  std::string root;
  std::string rest;
  splitRoot(path, sep, &root, &rest);
  return !root.empty();
}

// A path that names the same folder from any working folder: "C:\\..." or "\\\\server\\..." on
// Windows ("C:x" and "\\x" depend on the current drive's folder), "/..." elsewhere.
bool isFullyQualified(const std::string& path, char sep) {
  std::string root;
  std::string rest;
  splitRoot(path, sep, &root, &rest);
  // Example with '\\': "C:\\x" (root size 3) and "\\\\srv\\x" qualify, but "C:x" and "\\x" do not.
  if (sep != '\\') return root == "/";
  return root.size() == 3 || root == std::string(2, sep);
}

}  // namespace

std::string join(const std::string& base, const std::string& child, char separator) {
  // Example: join("/a", "/b") is "/b", and with '\\' join("C:\\a", "C:b") is "C:b", because a
  // child with any root replaces the base.
  if (base.empty() || isAbsolute(child, separator)) {
    return child;
  }
  if (child.empty()) {
    return base;
  }
  if (isSep(base.back())) {
    return base + child;
  }
  return base + separator + child;
}

std::string normalize(const std::string& path, char separator) {
  std::string root;
  std::string rest;
  splitRoot(path, separator, &root, &rest);
  // Only a root that ends in a separator stops "..": "/../a" becomes "/a", while "C:..\\x" keeps
  // its "..".
  const bool rooted = !root.empty() && isSep(root.back());
  std::vector<std::string> parts;
  std::string segment;
  auto flush = [&] {
    if (segment.empty() || segment == ".") {
      // nothing to keep
    } else if (segment == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(segment);
      }
    } else {
      parts.push_back(segment);
    }
    segment.clear();
  };
  for (char c : rest) {
    if (isSep(c)) {
      flush();
    } else {
      segment.push_back(c);
    }
  }
  flush();
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out.push_back(separator);
    }
    out += parts[i];
  }
  // An empty result, such as from "" or "a/..", becomes "." so callers always get a usable path.
  if (out.empty()) {
    return std::string(1, '.');
  }
  return out;
}

std::string parentOf(const std::string& path, char separator) {
  const std::string norm = normalize(path, separator);
  const auto pos = norm.find_last_of(separator);
  if (pos == std::string::npos) {
    return "";
  }
  // The root's separator is kept: "/a" gives "/" and "C:\\a" gives "C:\\", while "/a/b" gives "/a"
  // and "a" gives "".
  if (pos == 0 || (pos == 2 && norm.size() > 1 && norm[1] == ':')) {
    return norm.substr(0, pos + 1);
  }
  return norm.substr(0, pos);
}

std::string chooseRuntimeDir(const RuntimeDirInputs& inputs) {
  // The program folder is used first when it passes the probe; otherwise candidates are tried
  // under it.
  if (inputs.isWritable && inputs.isWritable(inputs.programDir)) {
    return inputs.programDir;
  }
  const char sep = inputs.separator;
  // An empty or relative value counts as absent: it would depend on the working folder.
  auto fullPath = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> value = inputs.env ? inputs.env(name) : std::nullopt;
    if (value && isFullyQualified(*value, sep)) return value;
    return std::nullopt;
  };
  std::vector<std::string> bases;
  // LOCALAPPDATA is preferred, and APPDATA is used only when it is absent; at most one of them is
  // added.
  if (auto base = fullPath("LOCALAPPDATA")) {
    bases.push_back(*base);
  } else if (auto roaming = fullPath("APPDATA")) {
    bases.push_back(*roaming);
  }
  // These candidates are added only when a privacy probe is supplied; ClashCoreConst supplies one
  // only off Windows.
  if (inputs.isOwnPrivate) {
    // Folders of the user alone, before the program's folder that others may write in.
    if (auto state = fullPath("XDG_STATE_HOME")) bases.push_back(*state);
    if (auto home = fullPath("HOME")) bases.push_back(join(join(*home, ".local", sep), "state", sep));
  }
  // The program folder is always the last candidate, so bases is never empty and front() below is
  // valid.
  bases.push_back(inputs.programDir);
  for (const std::string& base : bases) {
    const std::string folder = normalize(join(base, "Veltra", sep), sep);
    // Example: program folder not writable, only HOME=/home/u set, and the probe accepts, giving
    // "/home/u/.local/state/Veltra". Without a probe the first candidate is taken.
    if (!inputs.isOwnPrivate || inputs.isOwnPrivate(folder)) {
      return folder;
    }
  }
  // None serves: the first is named, and the start-up reports that it cannot be used.
  return normalize(join(bases.front(), "Veltra", sep), sep);
}

std::string logPathFor(const std::string& runtimeDir, char separator) {
  return normalize(join(runtimeDir, "log", separator), separator);
}

std::string coreLogPathFor(const std::string& runtimeDir, char separator) {
  return normalize(join(join(runtimeDir, "log", separator), "clash.log", separator), separator);
}

std::string configPathFor(const std::string& runtimeDir, char separator) {
  return normalize(join(runtimeDir, "config.json", separator), separator);
}

std::string assetsFor(const std::string& programPath, char separator) {
  return normalize(join(programPath, "../data/engine_assets/assets", separator), separator);
}

}  // namespace paths

namespace {

// Guards g_appSupportPath, which the path getters read and the setter and test reset write.
std::mutex g_supportMutex;
std::optional<QString> g_appSupportPath;

QString fromUtf8(const std::string& s) { return QString::fromStdString(s); }

// Every path derived from the support path throws logic_error until setAppSupportPath has run.
QString requireSupportPath() {
  std::lock_guard lock(g_supportMutex);
  if (!g_appSupportPath) {
    throw std::logic_error("appSupportPath has not been initialised");
  }
  return *g_appSupportPath;
}

}  // namespace

QString ClashCoreConst::runtimeDir() {
  paths::RuntimeDirInputs inputs;
  inputs.programDir = platform::executableDir();
  inputs.separator = platform::nativeSeparator();
  inputs.isWritable = [](const std::string& dir) { return _isUsableProgramDir(fromUtf8(dir)); };
  inputs.env = [](const std::string& name) { return platform::getEnv(name); };
#ifndef _WIN32
  inputs.isOwnPrivate = [](const std::string& dir) { return _isOwnRuntimeDir(fromUtf8(dir)); };
#endif
  return fromUtf8(paths::chooseRuntimeDir(inputs));
}

void ClashCoreConst::setAppSupportPath(const QString& path) {
  std::lock_guard lock(g_supportMutex);
  // A second set throws; only resetForTesting clears the value.
  if (g_appSupportPath) {
    throw std::logic_error("appSupportPath has already been initialised");
  }
  g_appSupportPath = path;
}

QString ClashCoreConst::appSupportPath() { return requireSupportPath(); }

QString ClashCoreConst::logPath() {
  return fromUtf8(paths::logPathFor(requireSupportPath().toStdString(), platform::nativeSeparator()));
}

QString ClashCoreConst::coreLogPath() {
  return fromUtf8(paths::coreLogPathFor(requireSupportPath().toStdString(), platform::nativeSeparator()));
}

QString ClashCoreConst::configPath() {
  return fromUtf8(paths::configPathFor(requireSupportPath().toStdString(), platform::nativeSeparator()));
}

bool ClashCoreConst::_isWritableDir(const QString& dir) {
  try {
    const QString probe = QDir(dir).filePath(QStringLiteral(".veltra_write_probe"));
    // Through the link-refusing open: a probe planted as a link must not empty its target.
    const int fd = platform::openOwnFile(QDir::toNativeSeparators(probe).toStdString(),
                                         platform::OwnFileMode::truncate, nullptr);
    if (fd < 0) {
      return false;
    }
    QFile file;
    file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    file.close();
    // The folder counts as writable only if the probe can also be removed, so no probe file is
    // left behind.
    return QFile::remove(probe);
  } catch (...) {
    return false;
  }
}

bool ClashCoreConst::_isUsableProgramDir(const QString& dir) {
  // Another user who can write the folder could plant links or files there before we open them.
  return platform::isPrivateFolder(QDir::toNativeSeparators(dir).toStdString()) && _isWritableDir(dir);
}

bool ClashCoreConst::_isOwnRuntimeDir(const QString& dir) {
  const std::string folder = QDir::toNativeSeparators(dir).toStdString();
  const std::string log = QDir::toNativeSeparators(QDir(dir).filePath(QStringLiteral("log"))).toStdString();
#ifndef _WIN32
  struct stat st {};
  // lstat does not follow links. Only a missing entry leads to creation: parents get mkpath's
  // default permissions, and the folder gets owner-only mode, subject to the umask. The results
  // are not checked here; isPrivateFolder decides afterwards.
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    // Its parents as the user's own folders usually are; the folder itself for the user alone.
    QDir().mkpath(QFileInfo(dir).absolutePath());
    ::mkdir(folder.c_str(), S_IRWXU);
  }
  // A log folder of someone else's would take the logs, or hand a link to the core.
  const bool logPresent = ::lstat(log.c_str(), &st) == 0;
  // A missing log folder passes, but any other lstat failure, such as one caused by permissions,
  // rejects the candidate.
  if (!logPresent && errno != ENOENT) return false;
  return platform::isPrivateFolder(folder) && (!logPresent || platform::isPrivateFolder(log));
#else
  return platform::isPrivateFolder(folder) &&
         (!QFileInfo::exists(QString::fromStdString(log)) || platform::isPrivateFolder(log));
#endif
}

// Clears the once-only support path so a test can set it again.
void ClashCoreConst::resetForTesting() {
  std::lock_guard lock(g_supportMutex);
  g_appSupportPath.reset();
}

// Example: executable "/opt/v/bin/app" gives "/opt/v/bin/data/engine_assets/assets", because the
// ".." cancels the file name.
QString Paths::assets() {
  return fromUtf8(paths::assetsFor(platform::executablePath(), platform::nativeSeparator()));
}

}  // namespace veltra
