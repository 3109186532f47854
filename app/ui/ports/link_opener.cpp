#include "ui/ports/link_opener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <map>
#include <stdexcept>

#include "common/app_logger.h"
#include "common/operation.h"
#include "common/runtime_paths.h"
#include "common/timer_source.h"
#include "utils/desktop_open_async.h"
#include "utils/web_link.h"
#include "veltra/platform/own_file.h"
#include "veltra/platform/owner_only_folder.h"

namespace veltra {

bool LinkOpener::isOpenable(const QUrl& url) { return isWebLink(url); }

namespace {

const QString kPagePrefix = QStringLiteral("open-");
const QString kPageSuffix = QStringLiteral(".html");

QByteArray htmlEscaped(const QByteArray& text) {
  QByteArray out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A JavaScript string that no character of the text can end early, nor the script around it.
QByteArray scriptString(const QByteArray& text) {
  QByteArray out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\'' || u < 0x20 || u >= 0x7f) {
      out += QByteArray("\\u00") + QByteArray::number(u, 16).rightJustified(2, '0');
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The pages written by this opener and the timers that remove them; shared with the hand-overs
// still running, so that one that ends after the opener finds nothing to touch.
struct Pages {
  LinkOpener::PageOptions options;
  std::map<QString, std::unique_ptr<Timer>> pending;
  bool swept = false;

  TimerSource& timers() { return options.timers ? *options.timers : TimerSource::system(); }

  void remove(const QString& page) {
    pending.erase(page);
    QFile::remove(page);
  }

  // Pages of an earlier run, which ended before it could remove them.
  void sweep() {
    swept = true;
    const QDir dir(options.folder);
    const QStringList left = dir.entryList({kPagePrefix + QStringLiteral("*") + kPageSuffix},
                                           QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : left) {
      const QString path = dir.filePath(name);
      if (pending.count(path) == 0) QFile::remove(path);
    }
  }

  // The folder the user's own and private, the page written owner-only; empty and why on failure.
  QString write(const QUrl& url, QString* why) {
    if (options.folder.isEmpty()) {
      try {
        options.folder = QDir(ClashCoreConst::appSupportPath()).filePath(QStringLiteral("links"));
      } catch (const std::logic_error&) {
        *why = QStringLiteral("no runtime folder for link pages");
        return {};
      }
    }
    std::string error;
    const std::string folder = QDir::toNativeSeparators(options.folder).toStdString();
    if (!QDir().mkpath(options.folder) || !platform::restrictFolderToUser(folder, &error) ||
        !platform::isPrivateFolder(folder)) {
      *why = QStringLiteral("the folder for link pages is not this user's own: ") +
             QString::fromStdString(error);
      return {};
    }
    if (!swept) sweep();
    const QString name =
        kPagePrefix + QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, u'0') +
        kPageSuffix;
    const QString page = QDir(options.folder).filePath(name);
    if (!platform::replaceOwnFile(QDir::toNativeSeparators(page).toStdString(),
                                  LinkOpener::redirectPage(url).toStdString(), false, &error)) {
      *why = QStringLiteral("the link page could not be written: ") + QString::fromStdString(error);
      return {};
    }
    return page;
  }
};

QCoro::Task<> handOver(std::shared_ptr<Pages> pages, QString page) {
  auto handing = pages->options.handOver ? pages->options.handOver(page) : openPageInBrowserAsync(page);
  const platform::DesktopOpenResult result = co_await std::move(handing);
  if (!result.ok) {
    AppLogger::ui(
        QStringLiteral("the browser could not be given a link: ") + QString::fromStdString(result.error),
        AppLogLevel::warn);
    if (pages->pending.count(page) != 0) pages->remove(page);
  }
}

class PageLinkOpener : public LinkOpener {
 public:
  explicit PageLinkOpener(PageOptions options) : pages_(std::make_shared<Pages>()) {
    pages_->options = std::move(options);
  }
  ~PageLinkOpener() override {
    // The application ends: what is left goes with it.
    const auto pending = std::move(pages_->pending);
    for (const auto& [page, timer] : pending) QFile::remove(page);
  }

  bool openUrl(const QUrl& url) override {
    if (!isOpenable(url)) {
      // The link may carry a token in its query: name only its scheme.
      AppLogger::ui(
          QStringLiteral("refused to open a link with scheme \"") + url.scheme() + QStringLiteral("\""),
          AppLogLevel::warn);
      return false;
    }
    QString why;
    const QString page = pages_->write(url, &why);
    if (page.isEmpty()) {
      AppLogger::ui(why, AppLogLevel::warn);
      return false;
    }
    std::weak_ptr<Pages> weak = pages_;
    auto timer = pages_->timers().createTimer([weak, page] {
      if (auto pages = weak.lock()) pages->remove(page);
    });
    timer->start(std::chrono::duration_cast<std::chrono::milliseconds>(kPageLife));
    pages_->pending[page] = std::move(timer);
    startDetached(handOver(pages_, page), QStringLiteral("handing a link to the browser failed"), {},
                  LogModule::ui);
    return true;
  }

 private:
  std::shared_ptr<Pages> pages_;
};

}  // namespace

QByteArray LinkOpener::redirectPage(const QUrl& url) {
  const QByteArray target = url.toEncoded(QUrl::FullyEncoded);
  const QByteArray attribute = htmlEscaped(target);
  // The script goes on without a history entry for the page; the refresh serves where scripts
  // are off, the link where both are.
  return QByteArray(
             "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
             "<meta name=\"referrer\" content=\"no-referrer\">\n"
             "<meta http-equiv=\"refresh\" content=\"0; url=") +
         attribute + "\">\n<script>window.location.replace(" + scriptString(target) +
         ");</script>\n<title>Veltra</title></head>\n<body><a href=\"" + attribute +
         "\">Continue</a></body></html>\n";
}

std::shared_ptr<LinkOpener> LinkOpener::throughPages(PageOptions options) {
  return std::make_shared<PageLinkOpener>(std::move(options));
}

std::shared_ptr<LinkOpener> LinkOpener::system() { return throughPages({}); }

}  // namespace veltra
