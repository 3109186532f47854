#include "veltra/platform/desktop_open.h"

#include <sys/stat.h>

#include "veltra/platform/process_runner.h"

namespace veltra::platform {

DesktopOpenResult openWithDesktop(const std::string& absolutePath, std::chrono::milliseconds wait) {
  if (absolutePath.empty() || absolutePath.front() != '/') {
    return {false, "not an absolute path"};
  }
  struct stat info {};
  if (::stat(absolutePath.c_str(), &info) != 0) {
    return {false, "no such file or folder"};
  }
  ProcessOptions options;
  options.timeout = wait;
  options.maxOutputBytes = 4096;
  ProcessResult result;
  if (auto opener = systemProgramPath("xdg-open")) {
    result = runProcess(*opener, {absolutePath}, options);
  } else if (auto gio = systemProgramPath("gio")) {
    result = runProcess(*gio, {"open", absolutePath}, options);
  } else {
    return {false, "no desktop opener (xdg-open or gio) is installed"};
  }
  if (!result.started) {
    return {false, result.error.empty() ? "the desktop opener could not be started" : result.error};
  }
  if (result.timedOut) {
    return {false, "the desktop opener did not finish in time"};
  }
  if (result.exitCode != 0) {
    return {false, "the desktop opener failed with exit code " + std::to_string(result.exitCode)};
  }
  return {true, {}};
}

}  // namespace veltra::platform
