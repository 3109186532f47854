#pragma once

// The top-level window's frame: size limits, centring, title, show/hide/minimise, the title-bar
// drag, the window-ready hook and the close handshake. The runner's frame kit does it when the
// program exports one (frame_kit_api); otherwise plain Qt does it on the window itself.

#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QWidget;
struct FrameKitApi;

namespace veltra {

class WindowFrame {
 public:
  virtual ~WindowFrame() = default;

  // The application's top-level window (once, before any other call).
  virtual void attachWindow(QWidget* window) = 0;
  // Runs once after the first frame, after allowing the window to be shown.
  virtual void onWindowReady(std::function<void()> action) = 0;
  virtual void setMinimumSize(QSize size) = 0;
  virtual void setMaximumSize(QSize size) = 0;
  virtual void setSize(QSize size) = 0;
  virtual void center() = 0;
  virtual void setTitle(const QString& title) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  // Asks the window to close as the system would; arrives at the close handler.
  virtual void close() = 0;
  virtual bool isVisible() = 0;
  // Starts moving the window with the mouse (on a left-button press in the title bar).
  virtual void startDrag() = 0;
  virtual void toggleMaximize() = 0;
  // With a handler, a close request calls it instead of ending the window; the handler ends the
  // process through quit() once it has stopped what runs.
  virtual void setCloseHandler(std::function<void()> handler) = 0;
  virtual void quit(int exitCode) = 0;
  // A close the user asks for at the window (Alt+F4, the taskbar's Close) calls this handler
  // instead, where the frame tells the user's closes apart; elsewhere every close is a close request.
  virtual void setUserCloseHandler(std::function<void()> handler) = 0;

  // The runner's kit when the program exports frame_kit_api with a usable record, else Qt's.
  static std::shared_ptr<WindowFrame> create();
  static std::shared_ptr<WindowFrame> createQt();
  // Over a kit record (tests give their own); null when the record is unusable.
  static std::shared_ptr<WindowFrame> createKit(const FrameKitApi* api);
  // Where a runner hosts the application's view in a window of its own (Windows): the kit frame's
  // attachWindow hands the window here first. Empty: nothing hosts it.
  static void setHostAttach(std::function<void(QWidget*)> attach);
};

}  // namespace veltra
