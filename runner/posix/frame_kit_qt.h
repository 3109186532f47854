#pragma once

#include "veltra/runner/frame_kit_api.h"

namespace veltra::runner::frame_kit {

inline constexpr unsigned kCustomFrame = 1;
inline constexpr unsigned kHiddenAtStartup = 2;

// Sets the kit's flags; the window comes later through attachWindow. Answers 1.
int Configure(unsigned flags);

// The exit code the application asked for with quit, when it asked.
bool QuitRequested();
int ExitCode();

// Bounded wait after a close request the application does not answer; VELTRA_CLOSE_WAIT_MS
// overrides the default of 10 s.
unsigned CloseWaitMilliseconds();

}  // namespace veltra::runner::frame_kit

// Exported from the program, found by the application with dlsym(RTLD_DEFAULT, ...).
extern "C" __attribute__((visibility("default"))) const FrameKitApi* frame_kit_api(void);
