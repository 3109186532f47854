#pragma once

// The updater: told where the update feed is, then asked to check it. What follows (download,
// signature check, installation and their messages) is the updater's own.

#include <QUrl>

#include <QCoro/QCoroTask>

namespace veltra {

class UpdaterPort {
 public:
  virtual ~UpdaterPort() = default;
  // Completes when the feed address is taken (or refused: the updater reports that itself).
  virtual QCoro::Task<> setFeedUrl(QUrl url) = 0;
  // Completes when the check and whatever it started have ended.
  virtual QCoro::Task<> checkForUpdates() = 0;
};

}  // namespace veltra
