#pragma once

#include <QUrl>

namespace veltra {

// Links from backend data open only with http or https, and only with a host.
inline bool isWebLink(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

}  // namespace veltra
