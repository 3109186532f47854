// A core library that remembers the configuration it was started with and hands every call
// on to the stand-in core, so tests can see what the core really got.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "veltra/core/clash_ffi.h"

namespace {
std::mutex g_mutex;
std::string g_last;

void* standin() {
  static void* handle = ::dlopen(STANDIN_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <typename Fn>
Fn symbol(const char* name) {
  void* h = standin();
  return h ? reinterpret_cast<Fn>(::dlsym(h, name)) : nullptr;
}
}  // namespace

extern "C" {

CLASH_FFI_API char* clash_start(const char* config, const char* log_path, const char* work_dir,
                                int32_t flag) {
  {
    std::lock_guard lock(g_mutex);
    g_last = config ? config : "";
  }
  auto start = symbol<clash_start_fn>(CLASH_FFI_SYMBOL_START);
  return start ? start(config, log_path, work_dir, flag) : nullptr;
}

CLASH_FFI_API int32_t clash_shutdown(void) {
  auto shutdown = symbol<clash_shutdown_fn>(CLASH_FFI_SYMBOL_SHUTDOWN);
  return shutdown ? shutdown() : 0;
}

CLASH_FFI_API void clash_free_string(char* text) {
  auto release = symbol<clash_free_string_fn>(CLASH_FFI_SYMBOL_FREE);
  if (release) release(text);
}

__attribute__((visibility("default"))) char* recording_core_last_config() {
  std::lock_guard lock(g_mutex);
  return ::strdup(g_last.c_str());
}

}  // extern "C"
