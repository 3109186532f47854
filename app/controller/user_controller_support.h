#pragma once

// What the account controller's files share: the screens and the log line of an answer that
// arrived too late.

#include "common/app_logger.h"
#include "common/error_text.h"
#include "controller/screens.h"

#include <QString>

namespace veltra::account_support {

inline Screens& screens() { return Screens::of(); }

inline void logStale(const char* what) {
  AppLogger::http(QStringLiteral("Dropped a stale answer: ") + QLatin1String(what));
}

}  // namespace veltra::account_support
