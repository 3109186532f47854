#pragma once

#include <QCoroTask>
#include <QString>

#include "veltra/platform/desktop_open.h"

namespace veltra {

// platform::openWithDesktop on a worker thread, resumed on the awaiting thread, so the
// interface stays responsive while the desktop takes the file.
QCoro::Task<platform::DesktopOpenResult> openWithDesktopAsync(QString absolutePath);
// platform::openPageInBrowser the same way.
QCoro::Task<platform::DesktopOpenResult> openPageInBrowserAsync(QString absolutePath);

}  // namespace veltra
