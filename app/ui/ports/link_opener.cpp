#include "ui/ports/link_opener.h"

#include <QDesktopServices>

#include "common/app_logger.h"
#include "utils/web_link.h"

namespace veltra {

bool LinkOpener::isOpenable(const QUrl& url) { return isWebLink(url); }

namespace {
class SystemLinkOpener : public LinkOpener {
 public:
  bool openUrl(const QUrl& url) override {
    if (!isOpenable(url)) {
      // The link may carry a token in its query: name only its scheme.
      AppLogger::ui(
          QStringLiteral("refused to open a link with scheme \"") + url.scheme() + QStringLiteral("\""),
          AppLogLevel::warn);
      return false;
    }
    return QDesktopServices::openUrl(url);
  }
};
}  // namespace

std::shared_ptr<LinkOpener> LinkOpener::system() { return std::make_shared<SystemLinkOpener>(); }

}  // namespace veltra
