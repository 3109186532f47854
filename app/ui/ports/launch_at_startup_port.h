#pragma once

// Launch at system start-up as the application sees it: configured once by the start-up sequence
// with the application name and the program path, then switched by the settings.

#include <QString>

#include <memory>

namespace veltra {

class LaunchAtStartupPort {
 public:
  virtual ~LaunchAtStartupPort() = default;
  // Only configures; registers or removes nothing.
  virtual void setup(const QString& appName, const QString& programPath) = 0;
  // False with a reason when the system refused (or before setup).
  virtual bool enable(QString* error) = 0;
  virtual bool disable(QString* error) = 0;
  virtual bool isEnabled() = 0;

  // The process's one facility: the platform's (HKCU Run value / XDG autostart entry) unless a
  // test put another in.
  static std::shared_ptr<LaunchAtStartupPort> shared();
  static void setShared(std::shared_ptr<LaunchAtStartupPort> port);
};

}  // namespace veltra
