#pragma once

#include <chrono>
#include <string>

namespace veltra::platform {

struct DesktopOpenResult {
  bool ok = false;
  std::string error;  // why it failed; empty on success
};

// Hands one file or folder, given by absolute path, to the desktop's own handler: a program is
// started, a folder is shown in the file manager, any other file opens with its associated
// program. No shell reads the path.
// Returns once the hand-over is done; what was started runs on by itself.
// Windows: ShellExecuteExW with the "open" verb.
// POSIX: xdg-open (or "gio open") from the system's program folders, started without a shell and
// waited for up to `wait`. A relative or empty path, or a path that does not exist, is refused.
DesktopOpenResult openWithDesktop(const std::string& absolutePath,
                                  std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

}  // namespace veltra::platform
