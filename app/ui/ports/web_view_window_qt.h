#pragma once

// The web-view port of the application: opens the QtWebEngine library (by absolute path, beside
// the application library) the first time a sign-in asks for it, and hands every call on to it.

#include "ui/ports/web_view_window.h"

#include <memory>

namespace veltra {

// The GL context QtWebEngine shares its resources with, made once on the GUI thread (a no-op when
// one exists, e.g. through Qt::AA_ShareOpenGLContexts).
void ensureSharedGlContext();

class QtWebViewPort : public WebViewPort {
 public:
  // libraryPath: absolute path of the web-view library; empty for the one beside this library.
  explicit QtWebViewPort(QString libraryPath = {});
  ~QtWebViewPort() override;

  bool isAvailable() override;
  void clearAllData(const QString& userDataFolder) override;
  std::shared_ptr<WebViewWindow> create(const WebViewWindowConfig& config) override;

  // "libveltra_webview.so" (or "veltra_webview.dll") in the application library's folder.
  static QString defaultLibraryPath();
  // Whether the library has been opened in this process.
  static bool libraryLoaded();

 private:
  WebViewPort* engine();

  QString libraryPath_;
  std::unique_ptr<WebViewPort> engine_;
  bool failed_ = false;
};

}  // namespace veltra
