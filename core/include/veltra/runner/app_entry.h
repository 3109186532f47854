#pragma once

/* The application library's entry point, exported by the app library (data/libapp.so on Linux).
 * The runner's engine layer calls it once on the main thread, after the frame kit's export is
 * reachable, with the arguments the runner hands on (UTF-8, program path first). It runs the
 * application's event loop and returns the process's exit code. */

#ifdef __cplusplus
extern "C" {
#endif

#define VELTRA_APP_ENTRY_SYMBOL "veltra_app_main"

typedef int (*VeltraAppMainFn)(int argc, char** argv);

#ifdef __cplusplus
}
#endif
