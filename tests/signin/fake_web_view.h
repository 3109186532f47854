#pragma once

// A web-view port that records what the sign-in asks of it; navigate() plays a URL the page
// would open.

#include "ui/ports/web_view_window.h"

#include <QStringList>

#include <stdexcept>
#include <vector>

namespace veltra::test {

class FakeWebViewWindow : public WebViewWindow {
 public:
  void setUrlRequestCallback(std::function<bool(const QUrl&)> cb) override { onUrl = std::move(cb); }
  void setWebMessageCallback(std::function<void(const QString&)> cb) override { onMessage = std::move(cb); }
  void setClosedCallback(std::function<void()> cb) override { onClosed = std::move(cb); }
  void open(const QUrl& url) override { opened.push_back(url); }
  void close() override {
    if (closed) return;
    closed = true;
    if (onClosed) onClosed();  // synchronously, as a real window may
  }
  void bringToFront() override { ++raised; }

  // The answer of the URL-request callback (true: the page goes on loading).
  bool navigate(const QString& url) { return onUrl ? onUrl(QUrl(url)) : true; }

  std::function<bool(const QUrl&)> onUrl;
  std::function<void(const QString&)> onMessage;
  std::function<void()> onClosed;
  std::vector<QUrl> opened;
  bool closed = false;
  int raised = 0;
};

class FakeWebViewPort : public WebViewPort {
 public:
  bool isAvailable() override { return available; }
  void clearAllData(const QString& folder) override {
    cleared.append(folder);
    if (failClear) throw std::runtime_error("cannot clear");
  }
  std::shared_ptr<WebViewWindow> create(const WebViewWindowConfig& config) override {
    if (failCreate) throw std::runtime_error("no display");
    configs.push_back(config);
    windows.push_back(std::make_shared<FakeWebViewWindow>());
    return windows.back();
  }
  FakeWebViewWindow& last() { return *windows.back(); }

  bool available = true;
  bool failCreate = false;
  bool failClear = false;
  QStringList cleared;
  std::vector<WebViewWindowConfig> configs;
  std::vector<std::shared_ptr<FakeWebViewWindow>> windows;
};

}  // namespace veltra::test
