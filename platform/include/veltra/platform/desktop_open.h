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

// Hands a local web page (an HTML file, by absolute path) to the desktop, which shows it in the
// user's browser. The opener is neither waited for nor ended: where no browser runs yet, it may
// run the browser itself and then lives as long as that. Returns once the opener has started.
// Windows: ShellExecuteExW with the "open" verb, as above. POSIX: xdg-open (or "gio open") from
// the system's program folders, in a session of its own, with nothing of this process open in
// it but empty standard streams. A relative or empty path, or a missing file, is refused.
DesktopOpenResult openPageInBrowser(const std::string& absolutePath);

#ifndef _WIN32
// Tests: the program started in place of xdg-open, with the path as its one argument; an empty
// text puts the system's back.
void setDesktopOpenerForTesting(const std::string& program);
#endif

}  // namespace veltra::platform
