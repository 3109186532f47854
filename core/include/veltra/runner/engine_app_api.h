#pragma once

/* Windows: what the runner's engine layer needs of the application library (data\app.dll).
 * The runner owns the message loop and the top-level window; the library makes the view (a child
 * window of class "ENGINEVIEW") and draws into it. The library exports one function by name,
 * veltra_engine_app_api, that returns this record. Every call is made on the main thread; texts
 * are UTF-8. A newer library may append members; the runner checks version and size. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELTRA_ENGINE_APP_API_VERSION 1u
#define VELTRA_ENGINE_APP_API_SYMBOL "veltra_engine_app_api"

typedef struct VeltraEngineProject {
  const char* assetsPath;  /* absolute folder of the engine assets */
  const char* icuDataPath; /* absolute path of the ICU data file (may be missing) */
  const char* libraryPath; /* absolute path of the application library itself */
  const char* entrypoint;  /* "" for the application's default entry point */
  int32_t argc;            /* entry-point arguments, without the program path */
  const char* const* argv;
} VeltraEngineProject;

typedef void (*VeltraEngineCallback)(void* context);

typedef struct VeltraEngineAppApi {
  uint32_t version; /* VELTRA_ENGINE_APP_API_VERSION */
  uint32_t size;    /* sizeof(VeltraEngineAppApi) of the library */

  /* An engine for the project, or NULL when it cannot be made. */
  void* (*createEngine)(const VeltraEngineProject* project);
  /* The view on the engine, width x height physical pixels, a child of parentWindow (an HWND);
   * NULL when it cannot be made. */
  void* (*createView)(void* engine, int32_t width, int32_t height, void* parentWindow);
  void* (*viewWindow)(void* view); /* the view's HWND */
  /* Offers a top-level window message; non-zero when the engine handled it, with *result set. */
  int32_t (*handleTopLevelMessage)(void* engine, void* window, uint32_t message, uintptr_t wparam,
                                   intptr_t lparam, intptr_t* result);
  void (*reloadSystemFonts)(void* engine);
  /* Runs callback once after the next frame has been drawn. */
  void (*setNextFrameCallback)(void* engine, VeltraEngineCallback callback, void* context);
  void (*forceRedraw)(void* view);
  /* The runner registers a plugin under this registrar name (in the runner's fixed order). */
  void (*registerPlugin)(void* engine, const char* registrarName);
  /* Reattaches the library's own output streams after the runner reopened its standard streams. */
  void (*syncOutputStreams)(void);
  void (*destroyView)(void* view);
  void (*destroyEngine)(void* engine);
} VeltraEngineAppApi;

typedef const VeltraEngineAppApi* (*VeltraEngineAppApiFn)(void);

#ifdef __cplusplus
}
#endif
