/*
 * Keeps an autostart desktop entry for the configured application, at the path desktopEntryPath
 * derives from XDG_CONFIG_HOME or HOME. enable writes the entry to a temporary file and renames it
 * over the target, and disable removes it. isEnabled counts the entry as on only when its bytes
 * equal what desktopEntry would write now, so an entry that names another program path reads as
 * off.
 */
#include "veltra/platform/launch_at_startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "veltra/platform/env.h"

namespace veltra::platform {

namespace {

std::string entryPath(const std::string& appName) {
  return LaunchAtStartup::desktopEntryPath(appName, getEnv("XDG_CONFIG_HOME").value_or(""),
                                           getEnv("HOME").value_or(""));
}

bool fail(std::string* error, const std::string& text) {
  if (error != nullptr) {
    *error = text;
  }
  return false;
}

bool makeFolders(const std::string& folder) {
  // Creates each prefix that ends before a "/" and then the whole path: "/a/b" makes "/a" and then
  // "/a/b". Starting at 1 skips the empty prefix before a leading "/". Folders that already exist
  // are accepted as they are, and new ones get mode 0700.
  for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') {
      const std::string part = folder.substr(0, pos);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
      }
    }
  }
  return true;
}

// A name or path that would break the entry's lines or leave its folder.
bool unsafeText(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool LaunchAtStartup::enable(std::string* error) const {
  if (!isConfigured()) {
    return fail(error, "launch at start-up is not configured");
  }
  // A "/" in the name would put the entry in another folder, and a control character such as a
  // line feed would add lines to the entry.
  if (unsafeText(appName_) || unsafeText(programPath_) || appName_.find('/') != std::string::npos) {
    return fail(error, "the application name or program path cannot be written to an autostart entry");
  }
  const std::string path = entryPath(appName_);
  if (path.empty()) {
    return fail(error, "neither XDG_CONFIG_HOME nor HOME is set");
  }
  const std::string folder = path.substr(0, path.find_last_of('/'));
  if (!makeFolders(folder)) {
    return fail(error, "cannot create " + folder + ": " + std::strerror(errno));
  }
  // Writing beside the target and then renaming means a reader sees either the old entry or the
  // whole new one, never a half-written file. On any failure the temporary file is removed.
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << desktopEntry(appName_, programPath_);
    // The stream is closed before the check, so a failed final flush also shows in its state.
    out.close();
    if (!out) {
      std::remove(temp.c_str());
      return fail(error, "cannot write " + temp);
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    std::remove(temp.c_str());
    return fail(error, "cannot write " + path + ": " + std::strerror(code));
  }
  return true;
}

bool LaunchAtStartup::disable(std::string* error) const {
  if (!isConfigured()) {
    return fail(error, "launch at start-up is not configured");
  }
  if (appName_.find('/') != std::string::npos) {
    return fail(error, "the application name cannot name an autostart entry");
  }
  const std::string path = entryPath(appName_);
  if (path.empty()) {
    return fail(error, "neither XDG_CONFIG_HOME nor HOME is set");
  }
  // An entry that is already missing counts as disabled.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(error, "cannot remove " + path + ": " + std::strerror(errno));
  }
  return true;
}

bool LaunchAtStartup::isEnabled() const {
  if (!isConfigured() || appName_.find('/') != std::string::npos) {
    return false;
  }
  const std::string path = entryPath(appName_);
  std::ifstream in(path, std::ios::binary);
  // With neither variable set the path is empty, which fails to open and reads as off.
  if (path.empty() || !in) {
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str() == desktopEntry(appName_, programPath_);
}

}  // namespace veltra::platform
