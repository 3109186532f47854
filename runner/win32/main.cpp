#include <cstdio>
#include <windows.h>

#include <objbase.h>

#include "engine.h"
#include "engine_window.h"
#include "frame_kit.h"
#include "utils.h"

namespace {

int g_frameKitSetup = 0;

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  using namespace veltra::runner;
  // Explicitly first: the kit must watch the window's creation, and an initialiser of static
  // storage would run in no fixed order with the kit's own.
  g_frameKitSetup = frame_kit::Configure(frame_kit::kCustomFrame | frame_kit::kHiddenAtStartup);

  if (::AttachConsole(ATTACH_PARENT_PROCESS) == 0 && ::IsDebuggerPresent()) AttachDebugConsole();
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  EngineProject project(L"data");
  project.entrypointArguments = CollectAppArguments();

  auto* window = new EngineWindow(project);
  if (!window->Open(L"veltra", Win32Window::Point{10, 10}, Win32Window::Size{1280, 720})) {
    delete window;
    return 1;
  }
  window->SetExitOnClose(true);

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::CoUninitialize();
  delete window;
  // All of the application has ended and saved what it keeps. The C runtime's exit would now run
  // the libraries' detach handlers after the system stopped their threads, and one of them waits
  // for ever when the window was closed while requests were under way: the process ends here.
  const int code = frame_kit::ExitCode();
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  return code;
}
