#pragma once

// Opens a link in the user's browser. Only http and https links are ever opened.

#include <QUrl>

#include <memory>

namespace veltra {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // False when the link is not http(s), not valid, or the system could not open it.
  virtual bool openUrl(const QUrl& url) = 0;

  static bool isOpenable(const QUrl& url);
  // Through QDesktopServices.
  static std::shared_ptr<LinkOpener> system();
};

}  // namespace veltra
