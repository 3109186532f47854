#include "frame_kit_qt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace veltra::runner::frame_kit {

namespace {

class Kit : public QObject {
 public:
  unsigned flags = 0;
  QPointer<QWidget> window;
  // Hidden at start-up: until the application allows the show, a show of the window (by
  // anyone) keeps it off the screen, as the Win32 kit drops SWP_SHOWWINDOW.
  bool showAllowed = true;
  bool holding = false;
  bool firstFrameSeen = false;
  std::vector<std::pair<FrameKitCallback, void*>> ready;
  FrameKitCallback closeHandler = nullptr;
  void* closeContext = nullptr;
  FrameKitCallback userCloseHandler = nullptr;
  void* userCloseContext = nullptr;
  bool closing = false;
  bool quitRequested = false;
  int exitCode = 0;
  QTimer* closeWait = nullptr;

  void Attach(QWidget* widget) {
    if (widget == nullptr || window == widget) return;
    if (window != nullptr) window->removeEventFilter(this);
    window = widget;
    if ((flags & kCustomFrame) != 0) widget->setWindowFlag(Qt::FramelessWindowHint, true);
    if (!showAllowed && !widget->isVisible()) {
      widget->setAttribute(Qt::WA_DontShowOnScreen, true);
      holding = true;
    }
    widget->installEventFilter(this);
    // The first frame is drawn off screen at the next turn of the loop; then the window is ready.
    // One pixel of it: the window is polished and laid out and its paint runs, without filling a
    // window-sized image that nobody sees (about a millisecond of every start).
    QTimer::singleShot(0, this, [this] {
      try {
        if (window == nullptr || firstFrameSeen) return;
        QImage frame(QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
        window->render(&frame, QPoint(), QRegion(0, 0, 1, 1));
        firstFrameSeen = true;
        RunReady();
      } catch (...) {
        std::fprintf(stderr, "veltra: the first frame failed\n");
      }
    });
  }

  // The application allows the show: a show requested while held is dropped (the window is
  // hidden again), so only a show from now on puts the window on the screen.
  void AllowShow() {
    showAllowed = true;
    if (!holding) return;
    holding = false;
    if (window == nullptr) return;
    if (window->isVisible()) window->hide();
    window->setAttribute(Qt::WA_DontShowOnScreen, false);
  }

  void RunReady() {
    AllowShow();
    std::vector<std::pair<FrameKitCallback, void*>> actions = std::move(ready);
    ready.clear();
    for (auto& [callback, context] : actions) {
      if (callback != nullptr) callback(context);
    }
  }

  void OnWindowReady(FrameKitCallback callback, void* context) {
    ready.emplace_back(callback, context);
    if (firstFrameSeen) {
      QTimer::singleShot(0, this, [this] {
        try {
          RunReady();
        } catch (...) {
          std::fprintf(stderr, "veltra: a window-ready action failed\n");
        }
      });
    }
  }

  void Quit(int code) {
    exitCode = code;
    quitRequested = true;
    if (closeWait != nullptr) closeWait->stop();
    if (QCoreApplication::instance() != nullptr) QCoreApplication::exit(code);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A close that comes from the window manager (Alt+F4, a taskbar's or the title menu's Close:
    // WM_DELETE_WINDOW) arrives spontaneous; the kit's own close and QWidget::close() do not.
    if (watched == window && event->type() == QEvent::Close && event->spontaneous() &&
        userCloseHandler != nullptr && !closing && !quitRequested) {
      event->ignore();
      userCloseHandler(userCloseContext);
      return true;
    }
    if (watched == window && event->type() == QEvent::Close && closeHandler != nullptr && !quitRequested) {
      // The application decides about the close, within the bounded wait.
      event->ignore();
      if (!closing) {
        closing = true;
        if (closeWait == nullptr) {
          closeWait = new QTimer(this);
          closeWait->setSingleShot(true);
          connect(closeWait, &QTimer::timeout, this, [this] {
            std::fprintf(stderr,
                         "veltra: the application did not end within %u ms of the close request; closing\n",
                         CloseWaitMilliseconds());
            std::fflush(stderr);
            if (QCoreApplication::instance() != nullptr) QCoreApplication::exit(0);
          });
        }
        closeWait->start(static_cast<int>(CloseWaitMilliseconds()));
        closeHandler(closeContext);
      }
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

Kit& kit() {
  static Kit* instance = new Kit;  // lives for the process; the loop may still run at exit
  return *instance;
}

QWidget* W() { return kit().window.data(); }

void ApiAttachWindow(void* window) { kit().Attach(static_cast<QWidget*>(window)); }
void ApiOnWindowReady(FrameKitCallback callback, void* context) { kit().OnWindowReady(callback, context); }

void ApiSetMinimumSize(int32_t width, int32_t height) {
  if (W() != nullptr && width > 0 && height > 0) W()->setMinimumSize(width, height);
}
void ApiSetMaximumSize(int32_t width, int32_t height) {
  if (W() != nullptr && width > 0 && height > 0) W()->setMaximumSize(width, height);
}
void ApiSetSize(int32_t width, int32_t height) {
  if (W() != nullptr && width > 0 && height > 0) W()->resize(width, height);
}

void ApiCenter() {
  QWidget* window = W();
  if (window == nullptr) return;
  QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect area = screen->availableGeometry();
  QRect frame = window->frameGeometry();
  frame.moveCenter(area.center());
  window->move(frame.topLeft());
}

void ApiSetTitle(const char* title) {
  if (W() != nullptr && title != nullptr) W()->setWindowTitle(QString::fromUtf8(title));
}

void ApiShow() {
  kit().AllowShow();
  QWidget* window = W();
  if (window == nullptr) return;
  if (window->isMinimized()) {
    window->showNormal();
  } else {
    window->show();
  }
  window->raise();
  window->activateWindow();
}

void ApiHide() {
  if (W() != nullptr) W()->hide();
}
void ApiMinimize() {
  if (W() != nullptr) W()->showMinimized();
}
void ApiClose() {
  // Posted, as the system's close command is: it reaches the close handler from the loop.
  QWidget* window = W();
  if (window != nullptr) QTimer::singleShot(0, window, [window] { window->close(); });
}
int32_t ApiIsVisible() { return W() != nullptr && W()->isVisible() && !kit().holding ? 1 : 0; }

void ApiStartDrag() {
  if (W() != nullptr && W()->windowHandle() != nullptr) W()->windowHandle()->startSystemMove();
}

void ApiToggleMaximize() {
  QWidget* window = W();
  if (window == nullptr) return;
  if (window->isMaximized()) {
    window->showNormal();
  } else {
    window->showMaximized();
  }
}

void ApiSetCloseHandler(FrameKitCallback handler, void* context) {
  kit().closeHandler = handler;
  kit().closeContext = context;
}

void ApiQuit(int32_t exitCode) { kit().Quit(exitCode); }

void ApiSetUserCloseHandler(FrameKitCallback handler, void* context) {
  kit().userCloseHandler = handler;
  kit().userCloseContext = context;
}

const FrameKitApi kApi = {
    VELTRA_FRAME_KIT_API_VERSION,
    sizeof(FrameKitApi),
    &ApiAttachWindow,
    &ApiOnWindowReady,
    &ApiSetMinimumSize,
    &ApiSetMaximumSize,
    &ApiSetSize,
    &ApiCenter,
    &ApiSetTitle,
    &ApiShow,
    &ApiHide,
    &ApiMinimize,
    &ApiClose,
    &ApiIsVisible,
    &ApiStartDrag,
    &ApiToggleMaximize,
    &ApiSetCloseHandler,
    &ApiQuit,
    &ApiSetUserCloseHandler,
};

}  // namespace

int Configure(unsigned flags) {
  kit().flags = flags;
  kit().showAllowed = (flags & kHiddenAtStartup) == 0;
  return 1;
}

bool QuitRequested() { return kit().quitRequested; }
int ExitCode() { return kit().exitCode; }

unsigned CloseWaitMilliseconds() {
  static const unsigned wait = [] {
    const char* text = std::getenv("VELTRA_CLOSE_WAIT_MS");
    if (text != nullptr) {
      char* end = nullptr;
      unsigned long value = std::strtoul(text, &end, 10);
      if (end != text && *end == '\0' && value > 0 && value <= 600000) return static_cast<unsigned>(value);
    }
    return VELTRA_FRAME_KIT_CLOSE_WAIT_MS;
  }();
  return wait;
}

}  // namespace veltra::runner::frame_kit

extern "C" const FrameKitApi* frame_kit_api(void) { return &veltra::runner::frame_kit::kApi; }
