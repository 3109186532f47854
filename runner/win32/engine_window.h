/*
 * EngineWindow owns the engine's ViewController: it is created in OnCreated and released on
 * destruction, and the engine gets the first pick of the window's messages.
 */
#pragma once

#include <memory>

#include "engine.h"
#include "win32_window.h"

namespace veltra::runner {

// The top-level window that hosts the engine's view.
class EngineWindow : public Win32Window {
 public:
  explicit EngineWindow(const EngineProject& project);
  ~EngineWindow() override;

 protected:
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
  bool OnCreated() override;
  void OnDestroyed() override;

 private:
  EngineProject project_;
  std::unique_ptr<ViewController> controller_;
};

}  // namespace veltra::runner
