#include "veltra/test/ports.h"
#include "standin_support.h"

#include <fstream>
#include <random>
#include <sstream>

#include "veltra/platform/dynamic_library.h"
#include "veltra/platform/process_info.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace standin_test {

namespace {

std::string libraryPath() {
#ifdef STANDIN_CORE_PATH
  return STANDIN_CORE_PATH;
#else
  // The build places the library beside the test program.
  return veltra::platform::executableDir() + veltra::platform::nativeSeparator() + CLASH_FFI_LIBRARY_NAME;
#endif
}

int statusOf(const std::string& head) {
  // "HTTP/1.1 200 OK"
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
  // The status is the number after the first space, so "HTTP/1.1 200 OK" has its space at index 8
  // and atoi("200 OK") gives 200; any malformed head gives 0.
  auto space = head.find(' ');
  if (space == std::string::npos) return 0;
  return std::atoi(head.c_str() + space + 1);
}

std::optional<std::size_t> contentLength(const std::string& head) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines longer than the 15-character name can carry a value; the name is compared without
    // regard to case.
    if (line.size() > 15) {
      std::string name = line.substr(0, 15);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // For "Content-Length: 13\r", stoull skips the leading space and stops at the carriage
      // return, giving 13.
      if (name == "content-length:") return static_cast<std::size_t>(std::stoull(line.substr(15)));
    }
  }
  return std::nullopt;
}

}  // namespace

const CoreApi& core() {
  // A function-local static, so the library is opened and its symbols resolved once, on the first
  // call, even when threads race to it.
  static CoreApi api = [] {
    CoreApi a;
    std::string error;
    auto library = veltra::platform::DynamicLibrary::openAbsolute(libraryPath(), &error);
    if (!library.isOpen()) {
      a.error = libraryPath() + ": " + error;
      return a;
    }
    a.start = reinterpret_cast<clash_start_fn>(library.symbol(CLASH_FFI_SYMBOL_START, &error));
    a.shutdown = reinterpret_cast<clash_shutdown_fn>(library.symbol(CLASH_FFI_SYMBOL_SHUTDOWN, &error));
    a.freeString = reinterpret_cast<clash_free_string_fn>(library.symbol(CLASH_FFI_SYMBOL_FREE, &error));
    // When any entry point is missing, the text the lookups left in error becomes the reason.
    if (!a.loaded()) a.error = error;
    return a;
  }();
  return api;
}

// ---- CoreRun

CoreRun::CoreRun(std::string config, std::string logPath, std::string workDir, int flag)
    : state_(std::make_shared<State>()) {
  // The thread holds its own copy of the shared state, so it can still write its outcome if the
  // destructor detached it.
  auto state = state_;
  thread_ = std::thread(
      [state, config = std::move(config), logPath = std::move(logPath), workDir = std::move(workDir), flag] {
        const CoreApi& api = core();
        char* result = api.start(config.c_str(), logPath.c_str(), workDir.c_str(), flag);
        Outcome outcome;
        // A null result is recorded as a panic; otherwise the core's string is copied before it is
        // handed back to the core to free.
        outcome.panic = result == nullptr;
        if (result) outcome.text = result;
        api.freeString(result);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->outcome = outcome;
        state->ended = true;
        state->cv.notify_all();
      });
}

CoreRun::~CoreRun() {
  // A shutdown is sent only while the start call is still running.
  if (!ended()) core().shutdown();
  if (waitEnded(milliseconds(5000))) {
    thread_.join();
  } else {
    // A start that ignores shutdown for five seconds is abandoned instead of blocking the test
    // forever.
    thread_.detach();  // the state is shared, so the late end touches nothing freed
  }
}

bool CoreRun::waitEnded(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate covers an end that happened before this wait began and spurious wake-ups.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

bool CoreRun::ended() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->ended;
}

Outcome CoreRun::outcome() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->outcome;
}

// ---- TempDir

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // Up to 100 names are tried, each from a random number plus the attempt index; if all fail,
  // path_ stays empty and the destructor removes nothing.
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("standin-test-" + std::to_string(rd()) + std::to_string(i));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::path() const {
  // The UTF-8 bytes are copied unchanged into a plain string.
  auto text = path_.u8string();
  return std::string(text.begin(), text.end());
}

std::string TempDir::file(const std::string& name) const {
  auto text = (path_ / name).u8string();
  return std::string(text.begin(), text.end());
}

std::uint16_t freePort() { return veltra::test::freeLoopbackPort(); }

// ---- Client

bool Client::connect(std::uint16_t port, std::string* error) {
  std::string why;
  socket_ = net::connectLoopback("127.0.0.1", port, 2000, nullptr, &why);
  if (error) *error = why;
  return socket_.valid();
}

bool Client::send(const std::string& data) { return net::sendAll(socket_, data, 2000, nullptr); }

bool Client::readAtLeast(std::size_t count, int timeoutMs) {
  auto deadline = Clock::now() + milliseconds(timeoutMs);
  char chunk[16384];
  // Bytes beyond count stay buffered for the next take.
  while (buffer_.size() < count) {
    // A positive result is data, 0 and -2 both end the read as a close; any other result means
    // nothing yet, so the loop waits up to 20 ms for readability.
    long n = net::recvSome(socket_, chunk, sizeof(chunk));
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || n == -2 || Clock::now() >= deadline) return false;
    net::waitOne(socket_, net::kReadable, 20);
  }
  return true;
}

bool Client::readUntil(const std::string& text, int timeoutMs) {
  auto deadline = Clock::now() + milliseconds(timeoutMs);
  while (buffer_.find(text) == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
    // Each pass asks for one byte more than is buffered, with only the time still left, and then
    // searches the whole buffer again.
    if (left <= 0 || !readAtLeast(buffer_.size() + 1, left)) return false;
  }
  return true;
}

bool Client::readToClose(int timeoutMs) {
  auto deadline = Clock::now() + milliseconds(timeoutMs);
  char chunk[16384];
  for (;;) {
    long n = net::recvSome(socket_, chunk, sizeof(chunk));
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // Unlike readAtLeast, a close here is success, and everything read before it stays in the
    // buffer.
    if (n == 0 || n == -2) return true;
    if (Clock::now() >= deadline) return false;
    net::waitOne(socket_, net::kReadable, 20);
  }
}

// A count past the buffer's end takes all of it.
std::string Client::take(std::size_t count) {
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

std::optional<HttpAnswer> httpGet(std::uint16_t port, const std::string& path,
                                  const std::vector<std::string>& headers, int timeoutMs) {
  Client client;
  if (!client.connect(port)) return std::nullopt;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  // With the connection closed after the answer, one request per client is all that is sent.
  request += "Connection: close\r\n\r\n";
  if (!client.send(request) || !client.readUntil("\r\n\r\n", timeoutMs)) return std::nullopt;
  auto end = client.buffer().find("\r\n\r\n");
  HttpAnswer answer;
  // The head is taken through its blank line, so for an end at index 40 it is 44 bytes and the
  // buffer then starts at the body.
  answer.head = client.take(end + 4);
  answer.status = statusOf(answer.head);
  auto length = contentLength(answer.head);
  // An answer without Content-Length, such as a chunked one, gives nullopt.
  if (!length || !client.readAtLeast(*length, timeoutMs)) return std::nullopt;
  answer.body = client.take(*length);
  return answer;
}

bool waitReady(std::uint16_t port, const std::string& secret, milliseconds timeout) {
  std::vector<std::string> headers;
  if (!secret.empty()) headers.push_back("Authorization: Bearer " + secret);
  return eventually(
      [&] {
        // Each attempt gets 500 ms, so a port not yet listening or a slow answer only costs one
        // round of the polling.
        auto answer = httpGet(port, "/version", headers, 500);
        return answer && answer->status == 200;
      },
      timeout);
}

// ---- WsClient

std::string WsClient::open(std::uint16_t port, const std::string& path,
                           const std::vector<std::string>& headers) {
  if (!client_.connect(port)) return {};
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
                        "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  request += "\r\n";
  if (!client_.send(request) || !client_.readUntil("\r\n\r\n", 2000)) return {};
  // Any frames that arrived right behind the head stay buffered for readFrame.
  return client_.take(client_.buffer().find("\r\n\r\n") + 4);
}

std::optional<std::pair<int, std::string>> WsClient::readFrame(int timeoutMs) {
  if (!client_.readAtLeast(2, timeoutMs)) return std::nullopt;
  const std::string& b = client_.buffer();
  // Only the opcode is kept from the first byte; the FIN and reserved bits are not checked.
  int opcode = static_cast<unsigned char>(b[0]) & 0x0F;
  if (static_cast<unsigned char>(b[1]) & 0x80) return std::nullopt;  // servers never mask
  std::size_t length = static_cast<unsigned char>(b[1]) & 0x7F;
  std::size_t pos = 2;
  // The value 126 means a 16-bit big-endian length follows, so bytes 0x01 0x2C give 300 and the
  // payload starts at index 4.
  if (length == 126) {
    if (!client_.readAtLeast(4, timeoutMs)) return std::nullopt;
    length = (static_cast<unsigned char>(client_.buffer()[2]) << 8) |
             static_cast<unsigned char>(client_.buffer()[3]);
    pos = 4;
  } else if (length == 127) {
    return std::nullopt;  // far larger than anything these tests expect
  }
  if (!client_.readAtLeast(pos + length, timeoutMs)) return std::nullopt;
  // Nothing is consumed until header and payload are both buffered, so a time-out leaves the
  // buffer intact for another try.
  client_.take(pos);
  return std::make_pair(opcode, client_.take(length));
}

bool WsClient::sendFrame(int opcode, const std::string& payload) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  // The FIN bit is always set, so each message goes out as a single frame.
  frame.push_back(static_cast<char>(0x80 | opcode));
  // The mask bit is set along with a 7-bit length taken from the payload size.
  frame.push_back(static_cast<char>(0x80 | payload.size()));  // short frames only
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return client_.send(frame);
}

// ---- PageServer

PageServer::PageServer(std::string body) : body_(std::move(body)) {
  std::string error;
  // Binding port 0 lets the system choose a port, which localPort then reads back for port().
  listener_ = net::listenTcp("127.0.0.1", 0, &error);
  port_ = net::localPort(listener_);
  thread_ = std::thread([this] { loop(); });
}

PageServer::~PageServer() {
  stop_ = true;
  thread_.join();
}

void PageServer::loop() {
  while (!stop_) {
    // The 20 ms wait bounds how long a set stop_ goes unnoticed while idle.
    if (!(net::waitOne(listener_, net::kReadable, 20) & net::kReadable)) continue;
    net::Socket accepted = net::acceptPending(listener_);
    if (!accepted.valid()) continue;
    Client client;
    client.socket() = std::move(accepted);
    // A connection whose head does not arrive within 2 s is dropped unanswered and not recorded.
    if (!client.readUntil("\r\n\r\n", 2000)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the request line, up to the first CRLF, is remembered.
      lines_.push_back(client.buffer().substr(0, client.buffer().find("\r\n")));
    }
    // The connection closes when client goes out of scope at the end of the pass.
    client.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
  }
}

std::vector<std::string> PageServer::requestLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// ---- EchoServer

EchoServer::EchoServer() {
  std::string error;
  listener_ = net::listenTcp("127.0.0.1", 0, &error);
  port_ = net::localPort(listener_);
  thread_ = std::thread([this] {
    while (!stop_) {
      if (!(net::waitOne(listener_, net::kReadable, 20) & net::kReadable)) continue;
      net::Socket s = net::acceptPending(listener_);
      char chunk[4096];
      // One connection is echoed until the peer closes, a send fails or stop_ is set; a failed
      // accept leaves s invalid and skips the loop.
      while (s.valid() && !stop_) {
        long n = net::recvSome(s, chunk, sizeof(chunk));
        if (n > 0) {
          if (!net::sendAll(s, std::string_view(chunk, static_cast<std::size_t>(n)), 2000, nullptr)) break;
        } else if (n == 0 || n == -2) {
          break;
        } else {
          net::waitOne(s, net::kReadable, 20);
        }
      }
    }
  });
}

EchoServer::~EchoServer() {
  stop_ = true;
  thread_.join();
}

std::string readFile(const std::string& path) {
  // The path's bytes are taken as UTF-8, so names outside ASCII work on every platform.
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  out << text;
}

#ifndef _WIN32
ProgramResult runCurl(const std::vector<std::string>& args, int timeoutMs) {
  ProgramResult result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Curl's standard output goes to the pipe's write end and its standard error to /dev/null; the
  // read end is closed in the child.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The strings in all must outlive the spawn, because argv points into their buffers.
  std::vector<std::string> all = {"/usr/bin/curl", "-q", "--noproxy", ""};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // No proxy variables from the caller's environment.
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/usr/bin/curl", &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end, so the read returns 0 once curl's copy closes as it exits.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return result;
  }
  auto deadline = Clock::now() + milliseconds(timeoutMs);
  char chunk[4096];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) break;
    pollfd fd{pipeFds[0], POLLIN, 0};
    // Polling in slices of at most 50 ms rechecks the deadline even when curl writes nothing.
    if (poll(&fd, 1, std::min(left, 50)) <= 0) continue;
    ssize_t n = read(pipeFds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    result.out.append(chunk, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A curl ended by a signal leaves exitCode at -1.
      if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
      break;
    }
    // A curl still running at the deadline is killed and reaped, so no zombie is left behind.
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.exitCode = -1;
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return result;
}
#endif

}  // namespace standin_test
