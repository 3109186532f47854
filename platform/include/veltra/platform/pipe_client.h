#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "veltra/platform/pipe_errors.h"

namespace veltra::platform {

// The service's pipe: "\\.\pipe\veltra-helper" on Windows, the socket "/run/veltra-helper.sock" on POSIX.
std::string defaultServicePipeName();

// The client end of one connection to the service pipe (Windows named pipe in message mode,
// POSIX Unix stream socket). Errors are pipe_error codes (Windows numbering on both systems).
class PipeClient {
 public:
  PipeClient() = default;
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;
  PipeClient(PipeClient&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
  PipeClient& operator=(PipeClient&& other) noexcept {
    if (this != &other) {
      close();
      native_ = std::exchange(other.native_, -1);
    }
    return *this;
  }
  ~PipeClient() { close(); }

  // Opens the pipe. When it is busy (231) the call waits once, up to busyWait, for a free
  // instance and tries once more. The client asks for read/write data rights only (never the
  // right to create instances) and allows the server to identify, not impersonate, it.
  static PipeClient connect(const std::string& name, std::chrono::milliseconds busyWait,
                            unsigned long* error);

  bool isOpen() const { return native_ != -1; }
  // The socket descriptor or pipe handle, for identifying the server (-1 when closed).
  std::intptr_t nativeHandle() const { return native_; }

  // Writes every byte (one write call when the pipe takes it whole) within the time limit.
  bool writeAll(std::string_view bytes, std::chrono::milliseconds timeout, unsigned long* error);

  // Reads until the buffer holds a line feed, however many reads it takes (a message longer
  // than one read is no failure). *line receives the bytes before the first line feed; the
  // rest is dropped. The end of data after at least one byte ends the line too. Fails with
  // 109 when the other end closed before sending anything, 258 on time-out, 111 past maxBytes.
  bool readLine(std::string* line, std::chrono::milliseconds timeout, std::size_t maxBytes,
                unsigned long* error);

  // Program file of the process at the other end, or "" with the error code.
  std::string peerExecutablePath(unsigned long* error) const;

  void close();

 private:
  std::intptr_t native_ = -1;
};

}  // namespace veltra::platform
