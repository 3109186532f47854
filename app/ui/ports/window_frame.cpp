/*
 * Drives the application's top-level window in one of two ways: directly through Qt on the
 * QWidget, or by forwarding each call to a record of C function pointers exported by the runner.
 * create() looks up the exported frame_kit_api function, has createKit check that the record it
 * returns is new and large enough, and otherwise falls back to the Qt frame. In the Qt form,
 * closes are caught by an event filter that attachWindow installs on the window, so attachWindow
 * has to run before setCloseHandler. In the kit form, each handler crosses over as a plain C
 * callback with a heap std::function as its context, and runs inside guardedCall.
 */
#include "ui/ports/window_frame.h"

#include "common/app_logger.h"
#include "ui/guarded.h"
#include "veltra/runner/frame_kit_api.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstddef>

#if defined(__unix__)
#include <dlfcn.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace veltra {

namespace {

// A function-local static, so it exists on first use whatever the order of static initialisation;
// setHostAttach writes it and KitWindowFrame::attachWindow reads it.
std::function<void(QWidget*)>& hostAttach() {
  static std::function<void(QWidget*)> attach;
  return attach;
}

// Closes of the window go to the handler instead of ending it.
class CloseFilter : public QObject {
 public:
  // Parented to the watched window, so the filter is deleted with it.
  explicit CloseFilter(QObject* parent) : QObject(parent) {}
  std::function<void()> handler;

 protected:
  // Ignoring the event and returning true keeps the close from reaching the widget, so the window
  // stays open; with no handler set, the close goes through as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && handler) {
      event->ignore();
      guardedCall([&] { handler(); });
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

class QtWindowFrame : public WindowFrame {
 public:
  void attachWindow(QWidget* window) override {
    window_ = window;
    if (window_ != nullptr) {
      // filter_ is created only here, so a setCloseHandler call made before attachWindow finds it
      // null and drops the handler.
      filter_ = new CloseFilter(window_);
      window_->installEventFilter(filter_);
    }
  }
  void onWindowReady(std::function<void()> action) override {
    // The window stays hidden until the action shows it; run it at the next turn of the loop.
    QTimer::singleShot(0, qApp, guarded(std::move(action)));
  }
  void setMinimumSize(QSize size) override {
    if (window_) window_->setMinimumSize(size);
  }
  void setMaximumSize(QSize size) override {
    if (window_) window_->setMaximumSize(size);
  }
  void setSize(QSize size) override {
    if (window_) window_->resize(size);
  }
  void center() override {
    if (!window_) return;
    // Falls back to the primary screen when the window has no screen yet; with neither, the window
    // stays where it is.
    QScreen* screen = window_->screen() != nullptr ? window_->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // frameGeometry includes the title bar, so the whole frame is centred on the screen's
    // available area rather than on just the client area.
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  }
  void setTitle(const QString& title) override {
    if (window_) window_->setWindowTitle(title);
  }
  void show() override {
    if (!window_) return;
    // show() leaves a minimised window minimised; showNormal restores it first.
    if (window_->isMinimized()) {
      window_->showNormal();
    } else {
      window_->show();
    }
    window_->raise();
    window_->activateWindow();
  }
  void hide() override {
    if (window_) window_->hide();
  }
  void minimize() override {
    if (window_) window_->showMinimized();
  }
  void close() override {
    if (window_) window_->close();
  }
  bool isVisible() override { return window_ && window_->isVisible(); }
  void startDrag() override {
    if (window_ && window_->windowHandle() != nullptr) {
      window_->windowHandle()->startSystemMove();
    }
  }
  void toggleMaximize() override {
    // The window has one fixed size; a maximise would only be undone by its limits.
    if (!window_) return;
    if (window_->isMaximized()) {
      window_->showNormal();
    } else if (window_->minimumSize() != window_->maximumSize()) {
      window_->showMaximized();
    }
  }
  void setCloseHandler(std::function<void()> handler) override {
    if (filter_) filter_->handler = std::move(handler);
  }
  void quit(int exitCode) override { QCoreApplication::exit(exitCode); }
  // Plain Qt cannot tell the user's closes apart, so the handler is discarded and every close
  // reaches the close handler.
  void setUserCloseHandler(std::function<void()>) override {}

 private:
  // QPointer turns to null when the window is destroyed, which turns every method above into a
  // no-op.
  QPointer<QWidget> window_;
  QPointer<CloseFilter> filter_;
};

// Calls into the runner's kit; the callbacks carry a heap copy of the action.
class KitWindowFrame : public WindowFrame {
 public:
  explicit KitWindowFrame(const FrameKitApi* api) : api_(api) {}

  void attachWindow(QWidget* window) override {
    if (hostAttach()) hostAttach()(window);
    if (api_->attachWindow) api_->attachWindow(window);
  }
  void onWindowReady(std::function<void()> action) override {
    if (!api_->onWindowReady) return;
    // The kit takes only a function pointer and a void* context; the captureless lambda converts
    // to one and deletes this copy after its single call.
    auto* copy = new std::function<void()>(std::move(action));
    api_->onWindowReady(
        [](void* context) {
          auto* fn = static_cast<std::function<void()>*>(context);
          guardedCall([&] { (*fn)(); });
          delete fn;
        },
        copy);
  }
  void setMinimumSize(QSize s) override {
    if (api_->setMinimumSize) api_->setMinimumSize(s.width(), s.height());
  }
  void setMaximumSize(QSize s) override {
    if (api_->setMaximumSize) api_->setMaximumSize(s.width(), s.height());
  }
  void setSize(QSize s) override {
    if (api_->setSize) api_->setSize(s.width(), s.height());
  }
  void center() override {
    if (api_->center) api_->center();
  }
  void setTitle(const QString& title) override {
    if (api_->setTitle) api_->setTitle(title.toUtf8().constData());
  }
  void show() override {
    if (api_->show) api_->show();
  }
  void hide() override {
    if (api_->hide) api_->hide();
  }
  void minimize() override {
    if (api_->minimize) api_->minimize();
  }
  void close() override {
    if (api_->close) api_->close();
  }
  bool isVisible() override { return api_->isVisible && api_->isVisible() != 0; }
  void startDrag() override {
    if (api_->startDrag) api_->startDrag();
  }
  void toggleMaximize() override {
    if (api_->toggleMaximize) api_->toggleMaximize();
  }
  void setCloseHandler(std::function<void()> handler) override {
    if (!api_->setCloseHandler) return;
    // The frame owns this function and keeps it until the next setCloseHandler, because the kit
    // may call it any number of times.
    closeHandler_ = std::make_unique<std::function<void()>>(std::move(handler));
    api_->setCloseHandler(
        [](void* context) {
          auto* fn = static_cast<std::function<void()>*>(context);
          guardedCall([&] { (*fn)(); });
        },
        closeHandler_.get());
  }
  void quit(int exitCode) override {
    if (api_->quit) {
      api_->quit(exitCode);
    } else {
      // A record without quit still ends the process through Qt's event loop.
      QCoreApplication::exit(exitCode);
    }
  }
  void setUserCloseHandler(std::function<void()> handler) override {
    // A kit of an older record has no such member: its closes all go to the close handler.
    if (api_->size < offsetof(FrameKitApi, setUserCloseHandler) + sizeof(api_->setUserCloseHandler) ||
        api_->setUserCloseHandler == nullptr) {
      return;
    }
    userCloseHandler_ = std::make_unique<std::function<void()>>(std::move(handler));
    api_->setUserCloseHandler(
        [](void* context) {
          auto* fn = static_cast<std::function<void()>*>(context);
          guardedCall([&] { (*fn)(); });
        },
        userCloseHandler_.get());
  }

 private:
  // Not owned: the record has to outlive the frame, which never copies or frees it.
  const FrameKitApi* api_;
  std::unique_ptr<std::function<void()>> closeHandler_;
  std::unique_ptr<std::function<void()>> userCloseHandler_;
};

}  // namespace

std::shared_ptr<WindowFrame> WindowFrame::createQt() { return std::make_shared<QtWindowFrame>(); }

std::shared_ptr<WindowFrame> WindowFrame::createKit(const FrameKitApi* api) {
  // Only a record that holds at least the members of version 1 is used.
  if (api == nullptr || api->version < 1 || api->size < offsetof(FrameKitApi, quit) + sizeof(api->quit)) {
    return nullptr;
  }
  return std::make_shared<KitWindowFrame>(api);
}

// Stored process-wide; only kit frames read it, at their attachWindow.
void WindowFrame::setHostAttach(std::function<void(QWidget*)> attach) { hostAttach() = std::move(attach); }

std::shared_ptr<WindowFrame> WindowFrame::create() {
#if defined(__unix__) || defined(_WIN32)
#if defined(__unix__)
  // RTLD_DEFAULT searches the global symbol scope, so the symbol is found in the main program or
  // in any library loaded with global visibility.
  auto fn = reinterpret_cast<FrameKitApiFn>(::dlsym(RTLD_DEFAULT, "frame_kit_api"));
#else
  // The runner's one export, in the process's main program module.
  auto fn = reinterpret_cast<FrameKitApiFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "frame_kit_api")));
#endif
  if (fn != nullptr) {
    // A null or undersized record gets the warning below and the Qt frame.
    if (auto kit = createKit(fn())) {
      AppLogger::ui(QStringLiteral("window frame: the runner's frame kit"));
      return kit;
    }
    AppLogger::ui(QStringLiteral("window frame: the runner's frame kit record is not usable; using Qt"),
                  AppLogLevel::warn);
  }
#endif
  // Also reached on other platforms, or when no process exports frame_kit_api.
  return createQt();
}

}  // namespace veltra
