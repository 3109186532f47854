#pragma once

// What the Win32 sources share to free the system's allocations and to name its failures.

#include <windows.h>

#include <string>

#include "veltra/platform/utf16.h"

namespace veltra::platform::win32 {

// For memory the system hands out with LocalAlloc (security descriptors, access lists).
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// "<what>: <the system's text for code>" into *error; always false.
inline bool fail(std::string* error, const std::string& what, DWORD code) {
  if (error) *error = what + ": " + win32ErrorText(code);
  return false;
}

}  // namespace veltra::platform::win32
