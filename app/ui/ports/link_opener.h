#pragma once

// Opens a link in the user's browser. Only http and https links are ever opened.

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

#include "veltra/platform/desktop_open.h"

namespace veltra {

class TimerSource;

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // False when the link is not http(s), not valid, or the system could not open it.
  virtual bool openUrl(const QUrl& url) = 0;

  static bool isOpenable(const QUrl& url);

  // The browser is given a page that sends it on to the link: a link may carry the session's
  // token, and a program's command line is open to every user of the machine (/proc on Linux),
  // so the link itself is on none. The page is an owner-only file in an owner-only folder.
  struct PageOptions {
    QString folder;                 // where the pages go; "links" in the runtime folder when empty
    TimerSource* timers = nullptr;  // the system's when none is given
    // Hands a page to the browser (platform::openPageInBrowser on a worker by default).
    std::function<QCoro::Task<platform::DesktopOpenResult>(QString page)> handOver;
  };
  // A page is removed kPageLife after it was written (the browser has read it by then), at once
  // when it could not be handed over, and when the opener ends. Pages an earlier run left behind
  // are removed by the first opening.
  static constexpr std::chrono::seconds kPageLife{60};
  static std::shared_ptr<LinkOpener> throughPages(PageOptions options);
  // throughPages with the defaults.
  static std::shared_ptr<LinkOpener> system();

  // The page for a link: it sends the browser on to exactly the link's encoded form.
  static QByteArray redirectPage(const QUrl& url);
};

}  // namespace veltra
