// The guarded zone's hooks: an exception that escapes an event handler and std::terminate.

#include "ui/app_main_parts.h"

#include "common/app_logger.h"
#include "common/error_text.h"

#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <exception>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define VELTRA_HAVE_BACKTRACE 1
#endif

namespace veltra::app_main {

QString currentStackTrace() {
#ifdef VELTRA_HAVE_BACKTRACE
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  QStringList lines;
  for (int i = 1; i < n; ++i) lines << QString::fromLocal8Bit(symbols[i]);
  std::free(symbols);
  return lines.join(QLatin1Char('\n'));
#else
  return {};
#endif
}

bool VeltraApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    try {
      AppLogger::error(describeException(std::current_exception()), currentStackTrace());
    } catch (...) {
    }
    return false;
  }
}

[[noreturn]] void onTerminate() {
  QString what = QStringLiteral("terminate called");
  if (auto error = std::current_exception()) {
    what = describeException(error);
  }
  // The process ends here: the report and every line before it go to the file first.
  AppLogger::fatal(QStringLiteral("Unhandled exception: ") + what, currentStackTrace());
  std::fflush(stderr);
  std::abort();
}

}  // namespace veltra::app_main
