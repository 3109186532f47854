#pragma once

// What the account controller's files and objects share: the screens, the log line of an answer
// that arrived too late and the key that binds a refresh to the token it was asked with.

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "controller/screens.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

namespace veltra::account_support {

inline Screens& screens() { return Screens::of(); }

inline void logStale(const char* what) {
  AppLogger::http(QStringLiteral("Dropped a stale answer: ") + QLatin1String(what));
}

// The token a refresh was asked with, as a digest: the token itself stays where it is.
inline QByteArray tokenKey() {
  const auto& token = GlobalData::appData().token;
  if (!token || token->empty()) return {};
  return QCryptographicHash::hash(QByteArray::fromStdString(*token), QCryptographicHash::Sha256);
}

}  // namespace veltra::account_support
