#pragma once

// The web-view window used by the web sign-ins: a browser window whose every navigation
// (redirects included) is offered to the program first. The QtWebEngine implementation lives in
// a library of its own that is opened only when a sign-in starts; tests use a fake.

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace veltra {

struct WebViewWindowConfig {
  int width = 1280;
  int height = 720;
  int x = 0;
  int y = 0;
  bool applyGeometry = false;  // the given position and size are not forced on the window
  QString title;
  int titleBarHeight = 40;
  int spaceAboveTitleBar = 0;
  bool openMaximised = false;
  QString userDataFolder;  // the web profile's storage (absolute path)
};

class WebViewWindow {
 public:
  virtual ~WebViewWindow() = default;
  // Called with every URL the page is about to open; true lets the navigation go on.
  virtual void setUrlRequestCallback(std::function<bool(const QUrl&)> callback) = 0;
  // Called with every message the page's script posts to the host.
  virtual void setWebMessageCallback(std::function<void(const QString&)> callback) = 0;
  // Called once when the window has closed, by close() or by the user.
  virtual void setClosedCallback(std::function<void()> callback) = 0;
  // Opens the URL with URL-request reporting on, and shows the window.
  virtual void open(const QUrl& url) = 0;
  virtual void close() = 0;
  virtual void bringToFront() = 0;
};

class WebViewPort {
 public:
  virtual ~WebViewPort() = default;
  // True when an embedded web view can be made on this machine.
  virtual bool isAvailable() = 0;
  // Removes every stored web data of the profile in that folder (cookies, caches, storage).
  // Throws std::runtime_error when it cannot.
  virtual void clearAllData(const QString& userDataFolder) = 0;
  // Throws std::runtime_error when no window can be made.
  virtual std::shared_ptr<WebViewWindow> create(const WebViewWindowConfig& config) = 0;
};

// The C entry point of the QtWebEngine library; the caller owns the returned port.
using WebViewPortFactory = WebViewPort* (*)();
inline constexpr const char* kWebViewPortFactorySymbol = "veltra_webview_port_create";

}  // namespace veltra
