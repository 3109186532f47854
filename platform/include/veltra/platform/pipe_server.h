#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "veltra/platform/pipe_errors.h"

namespace veltra::platform {

// Where a failed step of the server side happened, for the caller's own error texts.
enum class PipeStage { SecurityDescriptor, CreateInstance, Connect, Read, Write };

struct PipeFailure {
  PipeStage stage = PipeStage::Connect;
  unsigned long code = 0;
};

// The user of a connected client.
struct PipePeerUser {
  std::int64_t processId = -1;
  // POSIX: the uid in decimal; Windows: the SID of the client's token as text.
  std::string user;
  // root, LocalSystem, or a token in which the Administrators group is enabled (elevated).
  bool privileged = false;
};

struct PipeServerOptions {
  // Windows pipe name, or POSIX socket path.
  std::string name;
  // Windows: the instance's access list as SDDL; POSIX: ignored (the socket file gets mode 0666).
  std::string sddl;
  std::uint32_t bufferSize = 65536;
  // Windows: the instance limit; POSIX: the listen backlog.
  std::uint32_t maxInstances = 4;
};

// One connected client. Destroying it disconnects the client and closes the instance.
class PipeServerConnection {
 public:
  virtual ~PipeServerConnection() = default;

  // Program file of the client process, or "" with the error code.
  virtual std::string peerExecutablePath(unsigned long* error) const = 0;

  // The client's user. POSIX: SO_PEERCRED, read once per connection and shared with
  // peerExecutablePath. Windows: the client's token through impersonation, which the system
  // allows only after something has been read from the instance.
  virtual bool peerUser(PipePeerUser* out, unsigned long* error) = 0;

  // Tells the client's user apart before anything is read, for limits on what one user may
  // hold, not for trust. POSIX: the uid, as peerUser gives it. Windows: the SID of the client
  // process's token. "" with the error code when it cannot be told.
  virtual std::string peerUserKey(unsigned long* error) = 0;

  // EndOfData: a read of 0 bytes (a zero-length message on Windows).
  enum class ReadEnd { LineFeed, TooLarge, EndOfData };

  // Reads chunks of at most chunkSize bytes, appending each to *buffer, until the buffer
  // holds a line feed, or holds more than maxBytes (TooLarge: reading stops there), or the
  // time limit for the whole read passes (258), or no byte came within firstByteTimeout (258
  // with an empty buffer). The client closing its end is 109.
  virtual bool readRequest(std::string* buffer, std::size_t chunkSize, std::size_t maxBytes,
                           std::chrono::milliseconds firstByteTimeout, std::chrono::milliseconds timeout,
                           ReadEnd* end, unsigned long* error) = 0;

  // Writes every byte within the time limit.
  virtual bool writeAll(const std::string& bytes, std::chrono::milliseconds timeout,
                        unsigned long* error) = 0;

  // Makes sure that closing does not drop the answer, without holding up the next accept.
  // Windows: a thread of its own waits until the client has read it and closed its end, for at
  // most timeout (disconnecting discards unread bytes), then disconnects and closes the
  // instance. POSIX: sent bytes survive the close; nothing to do.
  virtual void finish(std::chrono::milliseconds timeout) = 0;
};

// The server end. Windows: the first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE (a
// name already taken by anyone else fails with 5) and PIPE_REJECT_REMOTE_CLIENTS; once a client
// is connected, the next instance is created before the connection is handed out, so one
// instance always listens and the name is never free (unless maxInstances is 1).
// POSIX: the listening socket is created at the first accept (a path held by a live listener,
// or that is no socket, fails with 5; a stale socket file is replaced) and kept.
class PipeServer {
 public:
  explicit PipeServer(PipeServerOptions options);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Blocks until a client connects. nullptr with *failure on a failed step.
  std::unique_ptr<PipeServerConnection> accept(PipeFailure* failure);

 private:
  PipeServerOptions options_;
  std::intptr_t listener_ = -1;
};

}  // namespace veltra::platform
