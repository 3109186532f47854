/*
 * Adapts platform::LaunchAtStartup to the Qt-facing port and keeps one process-wide instance in a
 * function-local slot; setShared can replace it, and a null replacement restores the platform
 * facility.
 */
#include "ui/ports/launch_at_startup_port.h"

#include "veltra/platform/launch_at_startup.h"

namespace veltra {

namespace {

class PlatformLaunchAtStartup : public LaunchAtStartupPort {
 public:
  void setup(const QString& appName, const QString& programPath) override {
    // Replaces the facility wholesale; before this call the default-constructed one answers.
    facility_ = platform::LaunchAtStartup(appName.toStdString(), programPath.toStdString());
  }
  bool enable(QString* error) override { return report(facility_.enable(&text_), error); }
  bool disable(QString* error) override { return report(facility_.disable(&text_), error); }
  bool isEnabled() override { return facility_.isEnabled(); }

 private:
  // Copies the platform's message out only on failure and clears it either way, so a stale reason
  // never reaches the next call.
  bool report(bool ok, QString* error) {
    if (!ok && error != nullptr) {
      *error = QString::fromStdString(text_);
    }
    text_.clear();
    return ok;
  }

  platform::LaunchAtStartup facility_;
  std::string text_;
};

std::shared_ptr<LaunchAtStartupPort>& slot() {
  static std::shared_ptr<LaunchAtStartupPort> port = std::make_shared<PlatformLaunchAtStartup>();
  return port;
}

}  // namespace

std::shared_ptr<LaunchAtStartupPort> LaunchAtStartupPort::shared() { return slot(); }

void LaunchAtStartupPort::setShared(std::shared_ptr<LaunchAtStartupPort> port) {
  slot() = port ? std::move(port) : std::make_shared<PlatformLaunchAtStartup>();
}

}  // namespace veltra
