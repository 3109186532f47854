/*
 * Client side of a named pipe. connect opens the pipe in message read mode. writeAll and readLine
 * move data through detail::overlappedIo under one deadline per call, and peerExecutablePath names
 * the program serving the other end. A closed client holds -1, and each failing call stores a code
 * through its error pointer, which must not be null.
 */
#include "veltra/platform/pipe_client.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "pipe_io.h"
#include "veltra/platform/utf16.h"

namespace veltra::platform {

using detail::Clock;

std::string defaultServicePipeName() { return "\\\\.\\pipe\\veltra-helper"; }

namespace {

HANDLE asHandle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

HANDLE openPipe(const std::wstring& name) {
  // Data rights only: GENERIC_WRITE would also ask for FILE_CREATE_PIPE_INSTANCE, which users lack.
  constexpr DWORD kAccess = GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
  // SECURITY_IDENTIFICATION lets the server learn who the client is without acting as it; the
  // overlapped flag serves the deadline-bound I/O below.
  return ::CreateFileW(name.c_str(), kAccess, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

}  // namespace

PipeClient PipeClient::connect(const std::string& name, std::chrono::milliseconds busyWait,
                               unsigned long* error) {
  PipeClient client;
  std::wstring wide = toWide(name);
  HANDLE handle = openPipe(wide);
  // A busy pipe gets one wait of up to busyWait and one more try; the wait's outcome is not
  // checked, and the second open decides.
  if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY) {
    ::WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(busyWait.count()));
    handle = openPipe(wide);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    return client;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
  client.native_ = reinterpret_cast<std::intptr_t>(handle);
  return client;
}

bool PipeClient::writeAll(std::string_view bytes, std::chrono::milliseconds timeout, unsigned long* error) {
  if (!isOpen()) {
    *error = pipe_error::kBrokenPipe;
    return false;
  }
  // The deadline covers the whole write, not each piece.
  auto deadline = Clock::now() + timeout;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    DWORD done = 0;
    DWORD err = detail::overlappedIo(asHandle(native_), true, const_cast<char*>(bytes.data() + offset),
                                     static_cast<DWORD>(bytes.size() - offset), deadline, &done);
    if (err != ERROR_SUCCESS) {
      *error = err;
      return false;
    }
    // A write that moves nothing ends the loop and still reports success.
    if (done == 0) {
      break;
    }
    offset += done;
  }
  return true;
}

bool PipeClient::readLine(std::string* line, std::chrono::milliseconds timeout, std::size_t maxBytes,
                          unsigned long* error) {
  line->clear();
  if (!isOpen()) {
    *error = pipe_error::kBrokenPipe;
    return false;
  }
  auto deadline = Clock::now() + timeout;
  std::vector<char> chunk(4096);
  std::string buffer;
  for (;;) {
    DWORD done = 0;
    DWORD err = detail::overlappedIo(asHandle(native_), false, chunk.data(), static_cast<DWORD>(chunk.size()),
                                     deadline, &done);
    // The server closing after some bytes ends the line, as the end of data does.
    if ((err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) && !buffer.empty()) {
      *line = std::move(buffer);
      return true;
    }
    // ERROR_MORE_DATA means a message was larger than the chunk; its bytes are kept and the rest
    // comes with the next read.
    if (err != ERROR_SUCCESS && err != ERROR_MORE_DATA) {
      *error = err;
      return false;
    }
    if (done == 0 && err == ERROR_SUCCESS) {
      *line = std::move(buffer);
      return true;
    }
    std::size_t before = buffer.size();
    buffer.append(chunk.data(), done);
    // The search covers only the new bytes; the line excludes the newline, and any bytes after it
    // in the buffer are not kept.
    auto lf = buffer.find('\n', before);
    if (lf != std::string::npos) {
      *line = buffer.substr(0, lf);
      return true;
    }
    // The limit is checked only while no newline has arrived, so with maxBytes 100 a first
    // 4096-byte chunk without one fails at once.
    if (buffer.size() > maxBytes) {
      *error = pipe_error::kTooLong;
      return false;
    }
  }
}

std::string PipeClient::peerExecutablePath(unsigned long* error) const {
  ULONG pid = 0;
  if (!isOpen() || !::GetNamedPipeServerProcessId(asHandle(native_), &pid)) {
    *error = isOpen() ? ::GetLastError() : pipe_error::kBrokenPipe;
    return {};
  }
  return detail::processImagePath(pid, error);
}

void PipeClient::close() {
  if (native_ != -1) {
    ::CloseHandle(asHandle(native_));
    native_ = -1;
  }
}

}  // namespace veltra::platform
