// Broken core libraries for the binding tests: one lacks clash_free_string, one returns bytes
// that are not UTF-8.
#include <cstdlib>
#include <cstring>

#include "veltra/core/clash_ffi.h"

extern "C" {

CLASH_FFI_API char* clash_start(const char*, const char*, const char*, int32_t) {
#ifdef FAKE_CORE_BAD_UTF8
  static const char bad[] = "\xff\xfe not text";
  char* out = static_cast<char*>(std::malloc(sizeof(bad)));
  std::memcpy(out, bad, sizeof(bad));
  return out;
#else
  return nullptr;
#endif
}

CLASH_FFI_API int32_t clash_shutdown(void) { return 7; }

#ifndef FAKE_CORE_NO_FREE
CLASH_FFI_API void clash_free_string(char* text) { std::free(text); }
#endif
}
