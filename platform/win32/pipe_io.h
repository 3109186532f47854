#pragma once
// Helpers shared by the Win32 client and server ends of the service pipe.

#include <windows.h>

#include <chrono>
#include <string>

namespace veltra::platform::detail {

using Clock = std::chrono::steady_clock;

// One overlapped ReadFile or WriteFile, waited for until the deadline (Clock::time_point::max()
// waits without limit). Returns ERROR_SUCCESS, ERROR_MORE_DATA (a read that got part of a
// longer message: *done bytes are valid), WAIT_TIMEOUT (the I/O was cancelled) or the error.
DWORD overlappedIo(HANDLE handle, bool write, void* buffer, DWORD size, Clock::time_point deadline,
                   DWORD* done);

// Full path of the program file of a process, or "" with the error code.
std::string processImagePath(DWORD pid, unsigned long* error);

}  // namespace veltra::platform::detail
