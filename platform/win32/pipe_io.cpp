/*
 * Runs one overlapped read or write on a pipe handle, bounded by a steady-clock deadline, and
 * looks up the program file of a process by id. remainingMs turns the deadline into a wait time
 * for WaitForSingleObject, and overlappedIo creates a fresh manual-reset event for each call,
 * starts the I/O, waits, and cancels on expiry. All paths close the event before returning.
 */
#include "pipe_io.h"

#include <vector>

#include "veltra/platform/utf16.h"

namespace veltra::platform::detail {

namespace {

// Clock::time_point::max() waits without limit, a passed deadline gives 0 so the wait only polls,
// and any finite remainder is capped at INFINITE - 1 so it never turns into an endless wait.
DWORD remainingMs(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) {
    return INFINITE;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

}  // namespace

DWORD overlappedIo(HANDLE handle, bool write, void* buffer, DWORD size, Clock::time_point deadline,
                   DWORD* done) {
  *done = 0;
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    return ::GetLastError();
  }
  BOOL ok = write ? ::WriteFile(handle, buffer, size, nullptr, &ov)
                  : ::ReadFile(handle, buffer, size, nullptr, &ov);
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  if (!ok && err == ERROR_IO_PENDING) {
    // A timeout or failed wait cancels the I/O, then waits in GetOverlappedResult until the cancel
    // completes, because the kernel may still be using ov, which lives on this stack, and the
    // caller's buffer.
    if (::WaitForSingleObject(ov.hEvent, remainingMs(deadline)) != WAIT_OBJECT_0) {
      ::CancelIoEx(handle, &ov);
      DWORD ignored = 0;
      ::GetOverlappedResult(handle, &ov, &ignored, TRUE);
      ::CloseHandle(ov.hEvent);
      return WAIT_TIMEOUT;
    }
  } else if (!ok && err != ERROR_MORE_DATA) {
    ::CloseHandle(ov.hEvent);
    return err;
  }
  DWORD n = 0;
  // Reached on immediate success, ERROR_MORE_DATA, or a completed wait. The returned code is
  // GetOverlappedResult's, so a message longer than size comes back as ERROR_MORE_DATA with n
  // bytes filled.
  err = ::GetOverlappedResult(handle, &ov, &n, FALSE) ? ERROR_SUCCESS : ::GetLastError();
  *done = n;
  ::CloseHandle(ov.hEvent);
  return err;
}

std::string processImagePath(DWORD pid, unsigned long* error) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    *error = ::GetLastError();
    return {};
  }
  // The 32768-character buffer covers the longest extended-length path. On success size holds the
  // characters written without the terminator, which is the length given to fromWide.
  std::vector<wchar_t> buffer(32768);
  DWORD size = static_cast<DWORD>(buffer.size());
  BOOL ok = ::QueryFullProcessImageNameW(process, 0, buffer.data(), &size);
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(process);
  if (!ok) {
    *error = err;
    return {};
  }
  return fromWide(buffer.data(), size);
}

}  // namespace veltra::platform::detail
