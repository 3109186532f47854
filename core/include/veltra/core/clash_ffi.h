/* The proxy core library's C interface. Every text is NUL-terminated UTF-8. */
#ifndef VELTRA_CORE_CLASH_FFI_H
#define VELTRA_CORE_CLASH_FFI_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(CLASH_FFI_BUILDING)
#define CLASH_FFI_API __declspec(dllexport)
#else
#define CLASH_FFI_API __declspec(dllimport)
#endif
#else
#define CLASH_FFI_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks while the core runs. Returns NULL when the core panicked, "" on a clean end,
   otherwise the error message. The text belongs to the library: release it with
   clash_free_string once copied. `flag` is always CLASH_FFI_START_FLAG. */
typedef char* (*clash_start_fn)(const char* config, const char* log_path, const char* work_dir, int32_t flag);

/* Makes a blocked clash_start return. Safe to call from any thread. The result carries no
   meaning the callers rely on. */
typedef int32_t (*clash_shutdown_fn)(void);

/* Releases a text returned by clash_start. */
typedef void (*clash_free_string_fn)(char* text);

CLASH_FFI_API char* clash_start(const char* config, const char* log_path, const char* work_dir, int32_t flag);
CLASH_FFI_API int32_t clash_shutdown(void);
CLASH_FFI_API void clash_free_string(char* text);

#ifdef __cplusplus
}
#endif

#define CLASH_FFI_START_FLAG 1
#define CLASH_FFI_SYMBOL_START "clash_start"
#define CLASH_FFI_SYMBOL_SHUTDOWN "clash_shutdown"
#define CLASH_FFI_SYMBOL_FREE "clash_free_string"

/* The library's file name on each system. */
#if defined(_WIN32)
#define CLASH_FFI_LIBRARY_NAME "clash_ffi.dll"
#else
#define CLASH_FFI_LIBRARY_NAME "libclash_ffi.so"
#endif

#endif
