#include "veltra/platform/pipe_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pipe_common.h"

namespace veltra::platform {

using detail::Clock;

namespace {

bool makeAddress(const std::string& name, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof(address->sun_path)) {
    return false;
  }
  std::memcpy(address->sun_path, name.data(), name.size());
  return true;
}

// True when a live listener answers at the path.
bool someoneListens(const sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return true;  // cannot tell: do not take the path over
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int err = errno;
  ::close(fd);
  return rc == 0 || err == EAGAIN;
}

class PosixConnection final : public PipeServerConnection {
 public:
  explicit PosixConnection(int fd) : fd_(fd) {}
  ~PosixConnection() override { ::close(fd_); }

  std::string peerExecutablePath(unsigned long* error) const override {
    if (!credentials(error)) {
      return {};
    }
    return detail::processExecutable(pid_, error);
  }

  bool peerUser(PipePeerUser* out, unsigned long* error) override {
    if (!credentials(error)) {
      return false;
    }
    out->processId = pid_;
    out->user = std::to_string(uid_);
    out->privileged = uid_ == 0;
    return true;
  }

  std::string peerUserKey(unsigned long* error) override {
    if (!credentials(error)) {
      return {};
    }
    return std::to_string(uid_);
  }

  bool readRequest(std::string* buffer, std::size_t chunkSize, std::size_t maxBytes,
                   std::chrono::milliseconds firstByteTimeout, std::chrono::milliseconds timeout,
                   ReadEnd* end, unsigned long* error) override {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    const auto firstByteDeadline = start + std::min(firstByteTimeout, timeout);
    // A chunk of the usual size lives on the stack: no allocation per request.
    char local[4096];
    std::string heap(chunkSize > sizeof(local) ? chunkSize : 0, '\0');
    char* chunk = chunkSize > sizeof(local) ? heap.data() : local;
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, chunkSize, MSG_DONTWAIT);
      if (n > 0) {
        std::size_t before = buffer->size();
        buffer->append(chunk, static_cast<std::size_t>(n));
        if (buffer->find('\n', before) != std::string::npos) {
          *end = ReadEnd::LineFeed;
          return true;
        }
        if (buffer->size() > maxBytes) {
          *end = ReadEnd::TooLarge;
          return true;
        }
        continue;
      }
      if (n == 0) {
        *error = pipe_error::kBrokenPipe;  // the client closed its end before a line feed
        return false;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        *error = detail::mapErrno(errno);
        return false;
      }
      if (!detail::waitFor(fd_, false, buffer->empty() ? firstByteDeadline : deadline, error)) {
        return false;
      }
    }
  }

  bool writeAll(const std::string& bytes, std::chrono::milliseconds timeout, unsigned long* error) override {
    return detail::sendAll(fd_, bytes.data(), bytes.size(), Clock::now() + timeout, error);
  }

  void finish(std::chrono::milliseconds) override {
    // Nothing to wait for: a sent answer already sits in the client's receive queue, and a
    // close neither waits for it to be read nor drops it (request bytes left unread here only
    // make a read past the answer fail). The next client is accepted at once.
  }

 private:
  // The peer's credentials are read once: they are fixed when the client connected.
  bool credentials(unsigned long* error) const {
    if (pid_ <= 0 && !detail::peerCredentials(fd_, &pid_, &uid_, error)) {
      return false;
    }
    return true;
  }

  int fd_;
  mutable long pid_ = 0;
  mutable unsigned long uid_ = 0;
};

}  // namespace

PipeServer::PipeServer(PipeServerOptions options) : options_(std::move(options)) {}

PipeServer::~PipeServer() {
  if (listener_ != -1) {
    ::close(static_cast<int>(listener_));
    ::unlink(options_.name.c_str());
  }
}

std::unique_ptr<PipeServerConnection> PipeServer::accept(PipeFailure* failure) {
  if (listener_ == -1) {
    sockaddr_un address{};
    if (!makeAddress(options_.name, &address)) {
      *failure = {PipeStage::CreateInstance, pipe_error::kNotFound};
      return nullptr;
    }
    struct stat info {};
    if (::lstat(options_.name.c_str(), &info) == 0) {
      // Like a first pipe instance: a name held by someone else, or no socket at all, is not ours.
      if (!S_ISSOCK(info.st_mode) || someoneListens(address)) {
        *failure = {PipeStage::CreateInstance, pipe_error::kAccessDenied};
        return nullptr;
      }
      ::unlink(options_.name.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *failure = {PipeStage::CreateInstance, detail::mapErrno(errno)};
      return nullptr;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      int err = errno;
      ::close(fd);
      *failure = {PipeStage::CreateInstance,
                  err == EADDRINUSE ? pipe_error::kAccessDenied : detail::mapErrno(err)};
      return nullptr;
    }
    // Every local user may connect; who is served is decided per client.
    if (::chmod(options_.name.c_str(), 0666) != 0 ||
        ::listen(fd, static_cast<int>(options_.maxInstances)) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(options_.name.c_str());
      *failure = {PipeStage::CreateInstance, detail::mapErrno(err)};
      return nullptr;
    }
    listener_ = fd;
  }
  for (;;) {
    int fd = ::accept4(static_cast<int>(listener_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      return std::make_unique<PosixConnection>(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    *failure = {PipeStage::Connect, detail::mapErrno(errno)};
    return nullptr;
  }
}

}  // namespace veltra::platform
