#pragma once

#include "veltra/runner/frame_kit_api.h"

namespace veltra::runner::frame_kit {

inline constexpr unsigned kCustomFrame = 1;
inline constexpr unsigned kHiddenAtStartup = 2;

// Sets the kit's flags and starts watching the main thread's window creation for the
// runner's window and the engine's view. Answers 1.
int Configure(unsigned flags);

// The exit code the application asked for with quit (0 when it did not).
int ExitCode();

// Bounded wait after a close request the application does not answer; VELTRA_CLOSE_WAIT_MS
// overrides the default of 10 s.
unsigned CloseWaitMilliseconds();

}  // namespace veltra::runner::frame_kit

extern "C" const FrameKitApi* frame_kit_api(void);
