#include "veltra/platform/launch_at_startup.h"

namespace veltra::platform {

std::string LaunchAtStartup::quotedCommand(const std::string& programPath) {
  return "\"" + programPath + "\"";
}

std::string LaunchAtStartup::desktopEntry(const std::string& appName, const std::string& programPath) {
  // Exec: the argument in double quotes with " ` $ \ escaped, then the string-value escape of
  // every backslash, and % doubled for the field codes.
  std::string quoted = "\"";
  for (char c : programPath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (char c : quoted) {
    if (c == '\\') {
      exec += "\\\\";
    } else if (c == '%') {
      exec += "%%";
    } else {
      exec += c;
    }
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         appName +
         "\n"
         "Exec=" +
         exec +
         "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string LaunchAtStartup::desktopEntryPath(const std::string& appName, const std::string& xdgConfigHome,
                                              const std::string& home) {
  std::string base;
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (!xdgConfigHome.empty() && xdgConfigHome.front() == '/') {
    base = xdgConfigHome;
  } else if (!home.empty()) {
    base = home + "/.config";
  } else {
    return {};
  }
  return base + "/autostart/" + appName + ".desktop";
}

}  // namespace veltra::platform
