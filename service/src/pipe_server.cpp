#include "pipe_server.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service_log.h"
#include "veltra/platform/env.h"
#include "veltra/platform/pipe_client.h"
#include "veltra/platform/pipe_server.h"

#ifdef _WIN32
#include <windows.h>

#include "veltra/platform/utf16.h"
#endif

namespace veltra::service {

namespace {

using platform::PipeStage;

constexpr std::size_t kReadChunk = 4096;

Error acceptError(const platform::PipeFailure& failure) {
  std::string code = std::to_string(failure.code);
  switch (failure.stage) {
    case PipeStage::SecurityDescriptor: {
      std::string e = "ConvertStringSecurityDescriptorToSecurityDescriptorW failed: " + code;
      log_line("ERROR: security descriptor init failed: " + e);
      return Error("security descriptor init failed: " + e);
    }
    case PipeStage::CreateInstance:
      return Error("CreateNamedPipeW failed: " + code);
    default:
      return Error("ConnectNamedPipe failed: " + code);
  }
}

Status handle_connection(platform::PipeServerConnection& connection, CoreState& state,
                         const PipeServerSettings& settings) {
  std::string buffer;
  platform::PipeServerConnection::ReadEnd end{};
  unsigned long code = 0;
  if (!connection.readRequest(&buffer, kReadChunk, settings.maxRequestBytes, settings.firstByteTimeout,
                              settings.ioTimeout, &end, &code)) {
    if (code == platform::pipe_error::kTimeout && buffer.empty()) {
      return Error("no request within " +
                   std::to_string(std::min(settings.firstByteTimeout, settings.ioTimeout).count()) + " ms");
    }
    if (code == platform::pipe_error::kTimeout) {
      return Error("no complete request within " + std::to_string(settings.ioTimeout.count()) + " ms");
    }
    // A client that closes before sending a byte (one that has had its answer and is done with
    // the pipe) has ended the exchange normally; only a request cut short is a fault.
    if (buffer.empty() &&
        (code == platform::pipe_error::kBrokenPipe || code == platform::pipe_error::kClosing)) {
      return {};
    }
    return Error("ReadFile failed: " + std::to_string(code));
  }
  if (end == platform::PipeServerConnection::ReadEnd::TooLarge) {
    return Error("request too large (more than " + std::to_string(settings.maxRequestBytes) + " bytes)");
  }
  std::string_view line(buffer);
  line = line.substr(0, line.find('\n'));
  // Read after the request: Windows lets a server impersonate its client only then.
  auto answer = handle_request_line(state, line, [&connection]() -> Result<Caller> {
    platform::PipePeerUser peer;
    unsigned long peerError = 0;
    if (!connection.peerUser(&peer, &peerError)) {
      return Error("the client's user cannot be read: error " + std::to_string(peerError));
    }
#ifdef _WIN32
    std::string shown = "user " + peer.user;
#else
    std::string shown = "uid " + peer.user;
#endif
    shown +=
        (peer.privileged ? " (privileged, process " : " (process ") + std::to_string(peer.processId) + ")";
    return Caller{peer.user, peer.privileged, shown};
  });
  if (!answer) {
    return answer.error();
  }
  if (!connection.writeAll(answer.value(), settings.ioTimeout, &code)) {
    return Error("WriteFile failed: " + std::to_string(code));
  }
  connection.finish(settings.finishTimeout);
  return {};
}

}  // namespace

PipeServerSettings default_pipe_server_settings() {
  PipeServerSettings settings;
#ifdef _WIN32
  settings.name = platform::defaultServicePipeName();
#else
  settings.name = platform::getEnv("VELTRA_HELPER_SOCKET").value_or(platform::defaultServicePipeName());
#endif
  return settings;
}

bool program_in_folder(const std::string& program, const std::string& folder) {
  if (program.empty() || folder.empty()) {
    return false;
  }
#ifdef _WIN32
  auto normal = [](const std::string& path) {
    std::wstring wide = platform::toWide(path);
    for (auto& c : wide) {
      if (c == L'/') c = L'\\';
    }
    if (wide.rfind(L"\\\\?\\", 0) == 0) wide = wide.substr(4);
    while (wide.size() > 3 && wide.back() == L'\\') wide.pop_back();
    return wide;
  };
  std::wstring p = normal(program);
  auto slash = p.find_last_of(L'\\');
  if (slash == std::wstring::npos) {
    return false;
  }
  std::wstring parent = p.substr(0, slash);
  std::wstring dir = normal(folder);
  return ::CompareStringOrdinal(parent.c_str(), static_cast<int>(parent.size()), dir.c_str(),
                                static_cast<int>(dir.size()), TRUE) == CSTR_EQUAL;
#else
  auto slash = program.find_last_of('/');
  if (slash == std::string::npos) {
    return false;
  }
  std::string parent = slash == 0 ? "/" : program.substr(0, slash);
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return parent == dir;
#endif
}

namespace {

void serve(platform::PipeServerConnection& connection, CoreState& state, const PipeServerSettings& settings) {
  Status handled = handle_connection(connection, state, settings);
  if (!handled) {
    log_line("pipe handle error: " + handled.error().fullForm());
  }
}

using Connection = std::unique_ptr<platform::PipeServerConnection>;

// Each user's clients are served side by side up to the user's share of places, each on a
// thread of its own; the user's next clients wait in line for one of those threads, so one
// user's slow clients hold up that user alone. Past the line's end a client is refused.
class Dispatcher {
 public:
  Dispatcher(CoreState& state, const PipeServerSettings& settings) : state_(state), settings_(settings) {}

  enum class Taken { Serving, Waiting, Refused };

  Taken take(const std::string& user, Connection connection) {
    std::unique_lock<std::mutex> lock(mutex_);
    reapEnded();
    User& mine = users_[user];
    if (mine.serving >= settings_.maxClientsPerUser || serving_ >= settings_.maxClients) {
      if (mine.waiting.size() >= settings_.maxClientsPerUser * kLinePerPlace ||
          waiting_ >= settings_.maxClients) {
        if (mine.serving == 0 && mine.waiting.empty()) users_.erase(user);
        return Taken::Refused;
      }
      mine.waiting.push_back(std::move(connection));
      ++waiting_;
      return Taken::Waiting;
    }
    ++mine.serving;
    ++serving_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Held apart from the thread's own copy of the task, so a thread that cannot be started
    // leaves the client here.
    auto first = std::make_shared<Connection>(std::move(connection));
    try {
      std::thread thread([this, user, first, done] {
        run(user, std::move(*first));
        done->store(true);
      });
      workers_.push_back({std::move(thread), done});
    } catch (const std::system_error&) {
      // No thread to spare: this client is served here, before the next one.
      lock.unlock();
      run(user, std::move(*first));
    }
    return Taken::Serving;
  }

  // Once every client taken has been answered.
  void joinAll() {
    std::vector<Worker> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (Worker& w : workers) w.thread.join();
  }

 private:
  static constexpr std::size_t kLinePerPlace = 4;

  struct User {
    std::size_t serving = 0;
    std::deque<Connection> waiting;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Serves the client, then the user's next ones while any wait.
  void run(const std::string& user, Connection connection) {
    for (;;) {
      if (connection) {
        serve(*connection, state_, settings_);
        connection.reset();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      User& mine = users_[user];
      if (!mine.waiting.empty()) {
        connection = std::move(mine.waiting.front());
        mine.waiting.pop_front();
        --waiting_;
        continue;
      }
      --mine.serving;
      --serving_;
      if (mine.serving == 0) users_.erase(user);
      return;
    }
  }

  // Called with the lock held.
  void reapEnded() {
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  }

  CoreState& state_;
  const PipeServerSettings& settings_;
  std::mutex mutex_;
  std::map<std::string, User> users_;
  std::size_t serving_ = 0;
  std::size_t waiting_ = 0;
  std::vector<Worker> workers_;
};

}  // namespace

void run_pipe_server(CoreState& state, std::atomic<bool>& shutdown_flag, const PipeServerSettings& settings) {
  platform::PipeServerOptions options;
  options.name = settings.name;
  options.sddl = settings.sddl;
  // Room for every client served or waiting, one instance listening and the answers still
  // being read (Windows' limit is 255 instances).
  options.maxInstances = static_cast<std::uint32_t>(std::min<std::size_t>(255, 3 * settings.maxClients + 2));
  platform::PipeServer server(options);
  RateLimitedLine refusals(settings.refusalLogInterval, settings.clock);
  RateLimitedLine crowded(settings.refusalLogInterval, settings.clock);
  Dispatcher dispatcher(state, settings);
  // The service's own folder does not change while it runs: looked up once, not per client.
  std::string folder = settings.clientDir;
  if (folder.empty()) {
    auto dir = exe_dir();
    folder = dir ? dir.value() : std::string();
  }
  for (;;) {
    if (shutdown_flag.load()) {
      dispatcher.joinAll();
      return;
    }
    platform::PipeFailure failure;
    auto connection = server.accept(&failure);
    if (!connection) {
      Error error = acceptError(failure);
      log_line("pipe accept error: " + error.fullForm());
      if (error.shortForm().find("security descriptor init failed") != std::string::npos) {
        log_line("ERROR: security descriptor init failed; stopping service");
        shutdown_flag.store(true);
        dispatcher.joinAll();
        return;
      }
      std::this_thread::sleep_for(settings.acceptPause);
      continue;
    }
    // Only programs of this installation are served; the check comes before any byte is read.
    unsigned long code = 0;
    std::string program = connection->peerExecutablePath(&code);
    if (!program_in_folder(program, folder)) {
      constexpr std::size_t kShownPath = 260;
      const std::string shown = program.size() > kShownPath
                                    ? escape_for_log(program.substr(0, kShownPath)) + "... (" +
                                          std::to_string(program.size()) + " bytes)"
                                    : escape_for_log(program);
      if (auto line = refusals.pass(
              program.empty()
                  ? "pipe client refused: its program cannot be told (error " + std::to_string(code) + ")"
                  : "pipe client refused: program outside the service folder: " + shown)) {
        log_line(*line);
      }
      continue;
    }
    // Clients whose user cannot be told share one set of places.
    std::string user = connection->peerUserKey(&code);
    if (dispatcher.take(user, std::move(connection)) == Dispatcher::Taken::Refused) {
      if (auto line = crowded.pass(
              "pipe client refused: too many clients of " +
              (user.empty() ? std::string("users who cannot be told") : "user " + escape_for_log(user)) +
              " at once")) {
        log_line(*line);
      }
    }
  }
}

}  // namespace veltra::service
