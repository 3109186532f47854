/*
 * Creates the engine's view controller at the size of the client area, attaches its view as the
 * only child, and gives the engine the first chance at each message before the base window handles
 * it.
 */
#include "engine_window.h"

#include "plugin_registrant.h"

namespace veltra::runner {

EngineWindow::EngineWindow(const EngineProject& project) : project_(project) {}

// The base destructor's teardown can no longer reach this class's OnDestroyed, so the controller
// is released here.
EngineWindow::~EngineWindow() { controller_.reset(); }

bool EngineWindow::OnCreated() {
  if (!Win32Window::OnCreated()) return false;
  RECT frame = ClientArea();
  controller_.reset();
  controller_ = std::make_unique<ViewController>(frame.right - frame.left, frame.bottom - frame.top, project_,
                                                 handle());
  // A missing engine or view makes Open return false.
  if (controller_->engine() == nullptr || controller_->view() == nullptr) return false;
  RegisterAllPlugins(*controller_->engine());
  AttachContent(controller_->view()->GetNativeWindow());
  // The show happens on the engine's first frame, and the frame kit's position hook may still
  // suppress it.
  controller_->engine()->SetNextFrameCallback([this] { Reveal(); });
  controller_->view()->ForceRedraw();
  return true;
}

void EngineWindow::OnDestroyed() {
  if (controller_) {
    // controller_ is already null while the controller is being destroyed, so any message that
    // arrives meanwhile skips the engine in HandleMessage.
    std::unique_ptr<ViewController> controller = std::move(controller_);
    controller.reset();
  }
}

LRESULT EngineWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (controller_) {
    std::optional<LRESULT> result = controller_->engine()->ProcessMessage(window, message, wparam, lparam);
    // The window's own teardown and child sizing run even when the engine claims these.
    if (result && message != WM_DESTROY && message != WM_SIZE) return *result;
  }
  if (message == WM_FONTCHANGE && controller_) controller_->engine()->ReloadSystemFonts();
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

}  // namespace veltra::runner
