#pragma once
// For a child between fork and exec: the program starts with default signal handling and nothing
// blocked, whatever the client had set. Only async-signal-safe calls.

#include <signal.h>

namespace veltra::platform::posix {

inline void restoreDefaultSignals() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      ::sigaction(signal, &defaults, nullptr);
    }
  }
  sigset_t noSignals;
  sigemptyset(&noSignals);
  ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
}

}  // namespace veltra::platform::posix
