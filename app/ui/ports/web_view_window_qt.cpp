#include "ui/ports/web_view_window_qt.h"

#include "common/app_logger.h"

#include "veltra/platform/dynamic_library.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace veltra {

namespace {

bool& loadedFlag() {
  static bool loaded = false;
  return loaded;
}

QString thisLibraryFolder() {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&thisLibraryFolder), &module))
    return {};
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return QFileInfo(QString::fromWCharArray(path, static_cast<int>(n))).absolutePath();
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&thisLibraryFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
#endif
}

}  // namespace

QtWebViewPort::QtWebViewPort(QString libraryPath) : libraryPath_(std::move(libraryPath)) {}

QtWebViewPort::~QtWebViewPort() = default;

QString QtWebViewPort::defaultLibraryPath() {
  const QString folder = thisLibraryFolder();
  if (folder.isEmpty()) return {};
#ifdef _WIN32
  return QDir(folder).filePath(QStringLiteral("veltra_webview.dll"));
#else
  return QDir(folder).filePath(QStringLiteral("libveltra_webview.so"));
#endif
}

bool QtWebViewPort::libraryLoaded() { return loadedFlag(); }

WebViewPort* QtWebViewPort::engine() {
  if (engine_ || failed_) return engine_.get();
  const QString path = libraryPath_.isEmpty() ? defaultLibraryPath() : libraryPath_;
#ifndef _WIN32
  // Chromium's sandbox cannot start for root; it stays on for everyone else.
  if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif
  std::string error;
  auto library = platform::DynamicLibrary::openAbsolute(QDir::toNativeSeparators(path).toStdString(), &error);
  void* symbol = library.isOpen() ? library.symbol(kWebViewPortFactorySymbol, &error) : nullptr;
  WebViewPort* port = symbol != nullptr ? reinterpret_cast<WebViewPortFactory>(symbol)() : nullptr;
  if (port == nullptr) {
    failed_ = true;
    AppLogger::warn(QStringLiteral("web view unavailable: ") + QString::fromStdString(error));
    return nullptr;
  }
  loadedFlag() = true;
  engine_.reset(port);
  return port;
}

bool QtWebViewPort::isAvailable() {
  WebViewPort* e = engine();
  return e != nullptr && e->isAvailable();
}

void QtWebViewPort::clearAllData(const QString& userDataFolder) {
  WebViewPort* e = engine();
  if (e == nullptr) throw std::runtime_error("web view unavailable");
  e->clearAllData(userDataFolder);
}

std::shared_ptr<WebViewWindow> QtWebViewPort::create(const WebViewWindowConfig& config) {
  WebViewPort* e = engine();
  if (e == nullptr) throw std::runtime_error("web view unavailable");
  return e->create(config);
}

}  // namespace veltra
