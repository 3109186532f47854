#pragma once

/* The window-frame kit's API record. The runner's kit owns the top-level window; the application
 * finds the record through the runner's one export, frame_kit_api (ordinal 1 on Windows), looked up
 * in the main program module: GetProcAddress(GetModuleHandleW(NULL), "frame_kit_api") on Windows,
 * dlsym(RTLD_DEFAULT, "frame_kit_api") on Linux. Every call is made on the main thread. Texts are UTF-8.
 * A newer kit may append members; callers check version and size before using one. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELTRA_FRAME_KIT_API_VERSION 1u
/* How long the kit waits for quit() after a close request before it ends the loop itself: longer
 * than the application's own exit limit (15 s), so a slow stop still restores the system proxy. */
#define VELTRA_FRAME_KIT_CLOSE_WAIT_MS 20000u

typedef void (*FrameKitCallback)(void* context);

typedef struct FrameKitApi {
  uint32_t version; /* VELTRA_FRAME_KIT_API_VERSION */
  uint32_t size;    /* sizeof(FrameKitApi) of the kit that filled it */

  /* Linux: the application's top-level window (a QWidget*) that the kit frames; the Win32 kit
   * recognises its window by class name and ignores this. */
  void (*attachWindow)(void* window);

  /* Runs callback once after the first frame has been drawn, after allowing the window to be
   * shown. Registered after the first frame: runs at the next turn of the loop. */
  void (*onWindowReady)(FrameKitCallback callback, void* context);

  /* Sizes in logical pixels (the kit scales them by the window's DPI). */
  void (*setMinimumSize)(int32_t width, int32_t height);
  void (*setMaximumSize)(int32_t width, int32_t height);
  void (*setSize)(int32_t width, int32_t height);
  void (*center)(void);
  void (*setTitle)(const char* title);
  void (*show)(void);
  void (*hide)(void);
  void (*minimize)(void);
  /* Posts the system close command to the window (it arrives at the close handler below). */
  void (*close)(void);
  int32_t (*isVisible)(void);
  /* Title-bar drag: starts moving the window with the mouse (call on a left-button press). */
  void (*startDrag)(void);
  void (*toggleMaximize)(void);

  /* Exit handshake: with a handler set, a close request of the system (WM_CLOSE,
   * WM_QUERYENDSESSION, the kit's close) calls it instead of destroying the window; the application
   * then ends the loop with quit(exit code) once it has stopped what it runs. Without an answer the
   * kit ends the loop by itself after its bounded wait. quit() returns at once; the window goes and
   * the loop ends at the loop's next turn, never inside the caller. */
  void (*setCloseHandler)(FrameKitCallback handler, void* context);
  void (*quit)(int32_t exitCode);

  /* With a handler set, a close the user asks for at the window (Alt+F4, the taskbar's or the
   * system menu's Close, the window manager's close) calls it instead of the close handler; the
   * kit's own close, a close request sent by another program and the end of the session still go
   * to the close handler. */
  void (*setUserCloseHandler)(FrameKitCallback handler, void* context);
} FrameKitApi;

typedef const FrameKitApi* (*FrameKitApiFn)(void);

#ifdef __cplusplus
}
#endif
