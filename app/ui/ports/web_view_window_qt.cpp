#include "ui/ports/web_view_window_qt.h"

#include "common/app_logger.h"
#include "common/library_folder.h"

#include "veltra/platform/dynamic_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QThread>
#include <QtGui/qtguiglobal.h>
#if QT_CONFIG(opengl)
#include <QOpenGLContext>
#endif

#include <cstdio>
#include <stdexcept>

#ifndef _WIN32
#include <unistd.h>
#endif

#if QT_CONFIG(opengl)
// QtGui's own hooks for the context that QtWebEngine shares its GL resources with.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
#endif

namespace veltra {

namespace {

bool& loadedFlag() {
  static bool loaded = false;
  return loaded;
}

}  // namespace

void ensureSharedGlContext() {
#if QT_CONFIG(opengl)
  // Made here, just before QtWebEngine loads, instead of through Qt::AA_ShareOpenGLContexts before
  // the application exists: that loads the GL driver at start-up (tens of MiB and a slower first
  // frame) for a sign-in most starts never open. QtWebEngine sets it up the same way itself.
  if (qt_gl_global_share_context() != nullptr) return;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr || app->thread() != QThread::currentThread()) return;
  auto* context = new QOpenGLContext(app);
  context->setFormat(QSurfaceFormat::defaultFormat());
  if (!context->create()) {
    AppLogger::warn(QStringLiteral("web view: no shared GL context; the page is drawn in software"));
  }
  qt_gl_set_global_share_context(context);
  // Set late on purpose (the widgets of the web view read it): Qt's warning that it belongs before
  // the application is dropped, every other message passes on.
  static QtMessageHandler previous = nullptr;
  previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& where, const QString& text) {
    if (text.contains(QLatin1String("AA_ShareOpenGLContexts"))) return;
    if (previous != nullptr) {
      previous(type, where, text);
    } else {
      std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, where, text)));
    }
  });
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  qInstallMessageHandler(previous);
#endif
}

QtWebViewPort::QtWebViewPort(QString libraryPath) : libraryPath_(std::move(libraryPath)) {}

QtWebViewPort::~QtWebViewPort() = default;

QString QtWebViewPort::defaultLibraryPath() {
  const QString folder = applicationLibraryFolder();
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
  ensureSharedGlContext();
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
