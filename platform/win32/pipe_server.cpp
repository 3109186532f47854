#include "veltra/platform/pipe_server.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "pipe_io.h"
#include "veltra/platform/utf16.h"

namespace veltra::platform {

using detail::Clock;

namespace {

// Instances whose client is still reading its answer, each on a thread of its own.
std::atomic<int> draining{0};

// A finished instance waiting for its client to close; it closes the instance and frees itself.
struct Drain {
  HANDLE pipe;
  Clock::time_point deadline;

  static void run(Drain* drain) {
    std::vector<char> discard(4096);
    for (;;) {
      DWORD done = 0;
      DWORD err = detail::overlappedIo(drain->pipe, false, discard.data(), static_cast<DWORD>(discard.size()),
                                       drain->deadline, &done);
      if (err != ERROR_SUCCESS && err != ERROR_MORE_DATA) {
        break;
      }
    }
    ::DisconnectNamedPipe(drain->pipe);
    ::CloseHandle(drain->pipe);
    delete drain;
  }

  static DWORD WINAPI onThread(void* context) {
    run(static_cast<Drain*>(context));
    draining.fetch_sub(1);
    return 0;
  }
};

class Win32Connection final : public PipeServerConnection {
 public:
  // maxDraining: how many finished instances may wait for their clients at once, so the one
  // that listens and the one being served always fit within the instance limit.
  Win32Connection(HANDLE pipe, int maxDraining) : pipe_(pipe), maxDraining_(maxDraining) {}
  ~Win32Connection() override {
    if (pipe_ != INVALID_HANDLE_VALUE) {
      ::DisconnectNamedPipe(pipe_);
      ::CloseHandle(pipe_);
    }
  }

  std::string peerExecutablePath(unsigned long* error) const override {
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe_, &pid)) {
      *error = ::GetLastError();
      return {};
    }
    return detail::processImagePath(pid, error);
  }

  bool peerUser(PipePeerUser* out, unsigned long* error) override {
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe_, &pid)) {
      *error = ::GetLastError();
      return false;
    }
    // The client's own token, as it connected: not the token of whatever process now has its id.
    if (!::ImpersonateNamedPipeClient(pipe_)) {
      *error = ::GetLastError();
      return false;
    }
    HANDLE token = nullptr;
    const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    const DWORD openError = opened ? ERROR_SUCCESS : ::GetLastError();
    if (!::RevertToSelf()) {
      // A thread that cannot drop the client's identity must not go on serving.
      ::TerminateProcess(::GetCurrentProcess(), 1);
    }
    if (!opened) {
      *error = openError;
      return false;
    }
    bool ok = false;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
      LPWSTR text = nullptr;
      // A client that connected anonymously has no user to tie a core to.
      if (::IsValidSid(sid) && !::IsWellKnownSid(sid, WinAnonymousSid) &&
          ::ConvertSidToStringSidW(sid, &text)) {
        out->processId = pid;
        out->user = fromWide(text, wcslen(text));
        ::LocalFree(text);
        out->privileged = ::IsWellKnownSid(sid, WinLocalSystemSid) != FALSE;
        BYTE admins[SECURITY_MAX_SID_SIZE];
        DWORD adminsSize = sizeof(admins);
        BOOL member = FALSE;
        if (!out->privileged &&
            ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize) &&
            ::CheckTokenMembership(token, admins, &member)) {
          out->privileged = member != FALSE;  // an administrator's filtered (unelevated) token is not
        }
        ok = true;
      }
    }
    if (!ok) {
      *error = ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_ACCESS_DENIED;
    }
    ::CloseHandle(token);
    return ok;
  }

  std::string peerUserKey(unsigned long* error) override {
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe_, &pid)) {
      *error = ::GetLastError();
      return {};
    }
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
      *error = ::GetLastError();
      return {};
    }
    HANDLE token = nullptr;
    std::string key;
    if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
      DWORD size = 0;
      ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      std::vector<BYTE> buffer(size);
      LPWSTR text = nullptr;
      if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
          ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        key = fromWide(text, wcslen(text));
        ::LocalFree(text);
      }
      ::CloseHandle(token);
    }
    if (key.empty()) {
      *error = ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_ACCESS_DENIED;
    }
    ::CloseHandle(process);
    return key;
  }

  bool readRequest(std::string* buffer, std::size_t chunkSize, std::size_t maxBytes,
                   std::chrono::milliseconds firstByteTimeout, std::chrono::milliseconds timeout,
                   ReadEnd* end, unsigned long* error) override {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    const auto firstByteDeadline = start + (std::min)(firstByteTimeout, timeout);
    std::vector<char> chunk(chunkSize);
    for (;;) {
      DWORD done = 0;
      DWORD err = detail::overlappedIo(pipe_, false, chunk.data(), static_cast<DWORD>(chunk.size()),
                                       buffer->empty() ? firstByteDeadline : deadline, &done);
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
    // Disconnecting discards what the client has not read yet, so the instance waits for the
    // client to close its end (a read then fails with 109), on a thread of its own: the server
    // goes on to its next client meanwhile.
    auto* drain = new Drain{std::exchange(pipe_, INVALID_HANDLE_VALUE), Clock::now() + timeout};
    if (draining.fetch_add(1) < maxDraining_) {
      // A system thread: with a detached std::thread here the process now and then jumped into
      // freed memory and crashed.
      if (HANDLE thread = ::CreateThread(nullptr, 0, &Drain::onThread, drain, 0, nullptr)) {
        ::CloseHandle(thread);
        return;
      }
    }
    draining.fetch_sub(1);
    Drain::run(drain);  // no instance or thread to spare: wait here
  }

 private:
  HANDLE pipe_;
  int maxDraining_;
};

}  // namespace

namespace {

HANDLE createInstance(const PipeServerOptions& options, bool first, PipeFailure* failure) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(options.sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    *failure = {PipeStage::SecurityDescriptor, ::GetLastError()};
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) {
    // No instance of ours exists: a name that someone else holds makes the creation fail
    // instead of sharing the pipe.
    openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  }
  HANDLE pipe =
      ::CreateNamedPipeW(toWide(options.name).c_str(), openMode,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                         options.maxInstances, options.bufferSize, options.bufferSize, 0, &attributes);
  DWORD createError = ::GetLastError();
  ::LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) {
    *failure = {PipeStage::CreateInstance, createError};
  }
  return pipe;
}

// Waits for a client on the instance. A client that came and went before the wait is let go
// and the same instance waits again, so the name stays held.
DWORD waitForClient(HANDLE pipe) {
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) {
      return ::GetLastError();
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
    if (err != ERROR_NO_DATA) {
      return err;
    }
    ::DisconnectNamedPipe(pipe);
  }
}

}  // namespace

PipeServer::PipeServer(PipeServerOptions options) : options_(std::move(options)) {}

PipeServer::~PipeServer() {
  if (listener_ != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(listener_));
  }
}

// listener_ holds the instance that waits for the next client. It is created before the
// connected one is handed out, so a client between two requests always finds the pipe.
std::unique_ptr<PipeServerConnection> PipeServer::accept(PipeFailure* failure) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  if (listener_ != -1) {
    pipe = reinterpret_cast<HANDLE>(std::exchange(listener_, -1));
  } else {
    pipe = createInstance(options_, true, failure);
    if (pipe == INVALID_HANDLE_VALUE) {
      return nullptr;
    }
  }
  DWORD err = waitForClient(pipe);
  if (err != ERROR_SUCCESS) {
    ::CloseHandle(pipe);
    *failure = {PipeStage::Connect, err};
    return nullptr;
  }
  PipeFailure ignored;
  HANDLE next = createInstance(options_, false, &ignored);
  // Without it (one instance allowed, or none left) the next accept creates a first instance.
  if (next != INVALID_HANDLE_VALUE) {
    listener_ = reinterpret_cast<std::intptr_t>(next);
  }
  return std::make_unique<Win32Connection>(pipe, static_cast<int>(options_.maxInstances) - 2);
}

}  // namespace veltra::platform
