// The web-view window over QtWebEngine. Built as a library of its own, which the application
// opens only when a web sign-in starts, so a start-up never pays for the browser engine.

#include "ui/ports/web_view_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

#include <map>
#include <stdexcept>

namespace veltra {
namespace {

// Profiles alive per folder, so clearing a folder in use goes through the profile.
std::map<QString, QPointer<QWebEngineProfile>>& liveProfiles() {
  static std::map<QString, QPointer<QWebEngineProfile>> profiles;
  return profiles;
}

// The sign-in window is a browser confined to the sign-in: every navigation (main page and
// frames) is the program's to allow, a scheme the engine does not load itself never reaches the
// system's handlers, and no page opens a window or saves a file.
class SignInPage : public QWebEnginePage {
 public:
  SignInPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  }
  std::function<bool(const QUrl&)> onUrl;
  std::function<void(const QString&)> onMessage;
  bool windowClosed = false;

 protected:
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (windowClosed) return false;
    if (!onUrl) return false;
    try {
      return onUrl(url);
    } catch (...) {
      return false;
    }
  }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                const QString&) override {
    if (onMessage) onMessage(message);
  }
};

class SignInWidget : public QWidget {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (onClose) onClose();
  }
};

class EngineWindow : public WebViewWindow {
 public:
  explicit EngineWindow(const WebViewWindowConfig& config) : folder_(QDir::cleanPath(config.userDataFolder)) {
    if (!QDir::isAbsolutePath(folder_))
      throw std::runtime_error("the web data folder is not an absolute path");
    if (!QDir().mkpath(folder_)) throw std::runtime_error("the web data folder cannot be created");
    profile_ = new QWebEngineProfile(QStringLiteral("signin"));
    profile_->setPersistentStoragePath(QDir(folder_).filePath(QStringLiteral("storage")));
    profile_->setCachePath(QDir(folder_).filePath(QStringLiteral("cache")));
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    QObject::connect(profile_, &QWebEngineProfile::downloadRequested, profile_,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });
    liveProfiles()[folder_] = profile_;

    widget_ = new SignInWidget;
    widget_->setAttribute(Qt::WA_DeleteOnClose, false);
    widget_->setObjectName(QStringLiteral("webSignInWindow"));
    widget_->setAccessibleName(QStringLiteral("Sign-in"));
    widget_->setWindowTitle(config.title);
    widget_->resize(config.width, config.height);
    if (config.applyGeometry) widget_->move(config.x, config.y);
    auto* layout = new QVBoxLayout(widget_);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QWebEngineView(widget_);
    view_->setObjectName(QStringLiteral("webSignInView"));
    page_ = new SignInPage(profile_, nullptr);
    view_->setPage(page_);
    layout->addWidget(view_);
    widget_->onClose = [this] { closed(); };
    openMaximised_ = config.openMaximised;
  }

  ~EngineWindow() override {
    if (widget_) widget_->onClose = nullptr;
    if (page_) {
      page_->windowClosed = true;
      page_->onUrl = nullptr;
      page_->onMessage = nullptr;
    }
    teardown();
  }

  void setUrlRequestCallback(std::function<bool(const QUrl&)> cb) override { page_->onUrl = std::move(cb); }
  void setWebMessageCallback(std::function<void(const QString&)> cb) override {
    page_->onMessage = std::move(cb);
  }
  void setClosedCallback(std::function<void()> cb) override { onClosed_ = std::move(cb); }

  void open(const QUrl& url) override {
    if (done_) return;
    page_->load(url);
    openMaximised_ ? widget_->showMaximized() : widget_->show();
    bringToFront();
  }

  void close() override {
    if (done_) return;
    widget_->close();
  }

  void bringToFront() override {
    if (done_) return;
    if (widget_->isMinimized()) widget_->showNormal();
    widget_->raise();
    widget_->activateWindow();
  }

 private:
  void closed() {
    if (done_) return;
    done_ = true;
    // This may run inside the page's own URL callback, so the callback is not dropped here.
    page_->windowClosed = true;
    // Stop the page where it is: a navigation refused inside its own callback must not go on.
    QTimer::singleShot(0, page_.data(), [page = page_] {
      if (page) page->triggerAction(QWebEnginePage::Stop);
    });
    auto cb = std::move(onClosed_);
    onClosed_ = nullptr;
    if (cb) cb();
  }

  // The page goes before its profile, the profile before its files.
  void teardown() {
    QPointer<QWidget> widget = widget_.data();
    QPointer<SignInPage> page = page_;
    QPointer<QWebEngineProfile> profile = profile_;
    const QString folder = folder_;
    if (widget) widget->hide();
    QTimer::singleShot(0, qApp, [widget, page, profile, folder] {
      delete widget;
      delete page;
      if (profile) {
        QObject::connect(profile, &QObject::destroyed, qApp, [folder] {
          // Chromium lets go of the files a moment after the profile goes.
          QTimer::singleShot(500, qApp, [folder] {
            if (!liveProfiles().count(folder) || liveProfiles()[folder].isNull())
              QDir(folder).removeRecursively();
          });
        });
        profile->deleteLater();
      }
    });
  }

  QString folder_;
  QPointer<QWebEngineProfile> profile_;
  QPointer<SignInWidget> widget_;
  QWebEngineView* view_ = nullptr;
  QPointer<SignInPage> page_;
  std::function<void()> onClosed_;
  bool openMaximised_ = false;
  bool done_ = false;
};

class EnginePort : public WebViewPort {
 public:
  bool isAvailable() override { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

  void clearAllData(const QString& userDataFolder) override {
    const QString folder = QDir::cleanPath(userDataFolder);
    if (!QDir::isAbsolutePath(folder))
      throw std::runtime_error("the web data folder is not an absolute path");
    const auto it = liveProfiles().find(folder);
    if (it != liveProfiles().end() && !it->second.isNull()) {
      QWebEngineProfile* profile = it->second;
      profile->cookieStore()->deleteAllCookies();
      profile->clearHttpCache();
      profile->clearAllVisitedLinks();
      return;  // the files go when the profile does
    }
    liveProfiles().erase(folder);
    QDir dir(folder);
    if (dir.exists() && !dir.removeRecursively())
      throw std::runtime_error("the web data folder cannot be removed");
  }

  std::shared_ptr<WebViewWindow> create(const WebViewWindowConfig& config) override {
    if (!isAvailable()) throw std::runtime_error("no widget application");
    return std::make_shared<EngineWindow>(config);
  }
};

}  // namespace
}  // namespace veltra

extern "C" Q_DECL_EXPORT veltra::WebViewPort* veltra_webview_port_create() {
  try {
    return new veltra::EnginePort;
  } catch (...) {
    return nullptr;
  }
}
