#pragma once

#include <string>

namespace veltra::platform {

// Starting the program, without arguments, when the current user signs in.
// Windows: the value <appName> under HKCU\Software\Microsoft\Windows\CurrentVersion\Run holding the
// quoted program path. POSIX: the XDG autostart entry "<appName>.desktop" in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart).
class LaunchAtStartup {
 public:
  LaunchAtStartup() = default;
  LaunchAtStartup(std::string appName, std::string programPath)
      : appName_(std::move(appName)), programPath_(std::move(programPath)) {}

  const std::string& appName() const { return appName_; }
  const std::string& programPath() const { return programPath_; }
  bool isConfigured() const { return !appName_.empty() && !programPath_.empty(); }

  // Each answers false with a reason in `error` when the system refused; removing an entry that
  // does not exist succeeds. Refused while not configured.
  bool enable(std::string* error = nullptr) const;
  bool disable(std::string* error = nullptr) const;
  // True when an entry of this name starts exactly this program.
  bool isEnabled() const;

  // The command line stored for a program path: the path in double quotes.
  static std::string quotedCommand(const std::string& programPath);
  // The autostart entry's text for the XDG form (Exec quoted as the desktop entry rules ask).
  static std::string desktopEntry(const std::string& appName, const std::string& programPath);
  // The folder and file of the XDG entry for these environment values ("" when neither is set).
  static std::string desktopEntryPath(const std::string& appName, const std::string& xdgConfigHome,
                                      const std::string& home);

 private:
  std::string appName_;
  std::string programPath_;
};

}  // namespace veltra::platform
