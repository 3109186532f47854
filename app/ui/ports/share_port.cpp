/*
 * Shares by opening the folder that holds the first file in the desktop's file manager; the other
 * files and the anchor rectangle are ignored.
 */
#include "ui/ports/share_port.h"

#include <QDir>
#include <QFileInfo>

#include "common/app_logger.h"
#include "utils/desktop_open_async.h"

namespace veltra {

namespace {

class FolderSharePort : public SharePort {
 public:
  QCoro::Task<bool> shareFiles(QStringList files, QRect) override {
    // An empty list has no folder to open.
    if (files.isEmpty()) {
      co_return false;
    }
    // absolutePath gives the containing folder, not the file itself.
    const QString folder = QDir::toNativeSeparators(QFileInfo(files.front()).absolutePath());
    auto task = openWithDesktopAsync(folder);
    auto opened = co_await task;
    if (!opened.ok) {
      AppLogger::warn(QStringLiteral("share: the picture's folder could not be opened: ") +
                      QString::fromStdString(opened.error));
    }
    co_return opened.ok;
  }
};

}  // namespace

std::shared_ptr<SharePort> SharePort::system() { return std::make_shared<FolderSharePort>(); }

}  // namespace veltra
