#include "veltra/platform/pipe_server.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "pipe_io.h"
#include "veltra/platform/utf16.h"

namespace veltra::platform {

using detail::Clock;

namespace {

class Win32Connection final : public PipeServerConnection {
 public:
  explicit Win32Connection(HANDLE pipe) : pipe_(pipe) {}
  ~Win32Connection() override {
    ::DisconnectNamedPipe(pipe_);
    ::CloseHandle(pipe_);
  }

  std::string peerExecutablePath(unsigned long* error) const override {
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe_, &pid)) {
      *error = ::GetLastError();
      return {};
    }
    return detail::processImagePath(pid, error);
  }

  bool readRequest(std::string* buffer, std::size_t chunkSize, std::size_t maxBytes,
                   std::chrono::milliseconds timeout, ReadEnd* end, unsigned long* error) override {
    auto deadline = Clock::now() + timeout;
    std::vector<char> chunk(chunkSize);
    for (;;) {
      DWORD done = 0;
      DWORD err =
          detail::overlappedIo(pipe_, false, chunk.data(), static_cast<DWORD>(chunk.size()), deadline, &done);
      if (err != ERROR_SUCCESS && err != ERROR_MORE_DATA) {
        *error = err;
        return false;
      }
      if (done == 0 && err == ERROR_SUCCESS) {
        *end = ReadEnd::EndOfData;
        return true;
      }
      std::size_t before = buffer->size();
      buffer->append(chunk.data(), done);
      if (buffer->find('\n', before) != std::string::npos) {
        *end = ReadEnd::LineFeed;
        return true;
      }
      if (buffer->size() > maxBytes) {
        *end = ReadEnd::TooLarge;
        return true;
      }
    }
  }

  bool writeAll(const std::string& bytes, std::chrono::milliseconds timeout, unsigned long* error) override {
    auto deadline = Clock::now() + timeout;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      DWORD done = 0;
      DWORD err = detail::overlappedIo(pipe_, true, const_cast<char*>(bytes.data() + offset),
                                       static_cast<DWORD>(bytes.size() - offset), deadline, &done);
      if (err != ERROR_SUCCESS) {
        *error = err;
        return false;
      }
      if (done == 0) {
        *error = ERROR_NO_DATA;
        return false;
      }
      offset += done;
    }
    return true;
  }

  void finish(std::chrono::milliseconds timeout) override {
    // The client closes its end once it has read the line; a read then fails with 109.
    auto deadline = Clock::now() + timeout;
    std::vector<char> discard(4096);
    for (;;) {
      DWORD done = 0;
      DWORD err = detail::overlappedIo(pipe_, false, discard.data(), static_cast<DWORD>(discard.size()),
                                       deadline, &done);
      if (err != ERROR_SUCCESS && err != ERROR_MORE_DATA) {
        return;
      }
    }
  }

 private:
  HANDLE pipe_;
};

}  // namespace

PipeServer::PipeServer(PipeServerOptions options) : options_(std::move(options)) {}

PipeServer::~PipeServer() = default;

std::unique_ptr<PipeServerConnection> PipeServer::accept(PipeFailure* failure) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(options_.sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    *failure = {PipeStage::SecurityDescriptor, ::GetLastError()};
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  // Every instance is the first one: none exists between two clients, so a name that
  // someone else holds in that gap makes the creation fail instead of sharing the pipe.
  HANDLE pipe =
      ::CreateNamedPipeW(toWide(options_.name).c_str(),
                         PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                         options_.maxInstances, options_.bufferSize, options_.bufferSize, 0, &attributes);
  DWORD createError = ::GetLastError();
  ::LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) {
    *failure = {PipeStage::CreateInstance, createError};
    return nullptr;
  }
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    *failure = {PipeStage::Connect, ::GetLastError()};
    ::CloseHandle(pipe);
    return nullptr;
  }
  DWORD err = ERROR_SUCCESS;
  if (!::ConnectNamedPipe(pipe, &ov)) {
    err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      DWORD ignored = 0;
      err = ::GetOverlappedResult(pipe, &ov, &ignored, TRUE) ? ERROR_SUCCESS : ::GetLastError();
    }
    if (err == ERROR_PIPE_CONNECTED) {
      err = ERROR_SUCCESS;  // the client came between the creation and the wait
    }
  }
  ::CloseHandle(ov.hEvent);
  if (err != ERROR_SUCCESS) {
    ::CloseHandle(pipe);
    *failure = {PipeStage::Connect, err};
    return nullptr;
  }
  return std::make_unique<Win32Connection>(pipe);
}

}  // namespace veltra::platform
