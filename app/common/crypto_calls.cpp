/*
 * Builds the process's single table of libcrypto entry points. It either resolves each named call
 * from a shared library loaded from the system folders, or takes the linked functions' addresses
 * directly. calls() runs load() once through a function-local static and hands out the table only
 * when every entry was filled.
 */
#include "common/crypto_calls.h"

#include <openssl/opensslv.h>

#ifdef VELTRA_CRYPTO_LOADED_AT_FIRST_USE
#include "veltra/platform/dynamic_library.h"
#endif

namespace veltra::crypto {

namespace {

struct Loaded {
  Calls table;
  bool complete = false;
  std::string problem;
};

#ifdef VELTRA_CRYPTO_LOADED_AT_FIRST_USE
#define VELTRA_CRYPTO_TEXT(x) #x
// Two-level stringizing expands OPENSSL_SHLIB_VERSION before quoting, so the name ends in the
// macro's value, not its name.
#define VELTRA_CRYPTO_SONAME(major) "libcrypto.so." VELTRA_CRYPTO_TEXT(major)

Loaded load() {
  Loaded loaded;
  // The version the program was built against, from the system's library folders only.
  const char* name = VELTRA_CRYPTO_SONAME(OPENSSL_SHLIB_VERSION);
  std::string error;
  // Never closed: the table points into it for the life of the process.
  const platform::DynamicLibrary library = platform::DynamicLibrary::openFromSystem(name, &error);
  if (!library.isOpen()) {
    loaded.problem = std::string(name) + " cannot be loaded: " + error;
    return loaded;
  }
// Stops at the first missing symbol. complete then stays false, so calls() answers null even
// though earlier entries were filled.
#define VELTRA_CRYPTO_RESOLVE(call)                                                       \
  loaded.table.call = reinterpret_cast<decltype(&::call)>(library.symbol(#call, &error)); \
  if (loaded.table.call == nullptr) {                                                     \
    loaded.problem = std::string(name) + " lacks " #call ": " + error;                    \
    return loaded;                                                                        \
  }
  VELTRA_CRYPTO_CALLS(VELTRA_CRYPTO_RESOLVE)
#undef VELTRA_CRYPTO_RESOLVE
  loaded.complete = true;
  return loaded;
}
#else
Loaded load() {
  Loaded loaded;
#define VELTRA_CRYPTO_DIRECT(call) loaded.table.call = &::call;
  VELTRA_CRYPTO_CALLS(VELTRA_CRYPTO_DIRECT)
#undef VELTRA_CRYPTO_DIRECT
  loaded.complete = true;
  return loaded;
}
#endif

}  // namespace

const Calls* calls(std::string* why) {
  // Initialized once even under concurrent first calls; a failed load is kept for the process and
  // never retried.
  static const Loaded loaded = load();
  if (!loaded.complete) {
    // The reason is given on every failing call, not just the first.
    if (why != nullptr) *why = loaded.problem;
    return nullptr;
  }
  return &loaded.table;
}

}  // namespace veltra::crypto
