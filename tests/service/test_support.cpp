/*
 * Gives the service tests their process-level helpers: program paths, unique names, self-deleting
 * temporary folders, whole-file reads and writes, a polling wait, child programs, a loopback port
 * and HTTP status probe, and a log reader. waitUntil polls every 20 ms and drives both Child::wait
 * and LogReader::waitFor. A Child is made only through Child::start, which sends the program's
 * standard output and error to files in the Child's own TempDir. running() caches the exit code
 * once the process has ended, and kill and the destructor share that state. LogReader remembers
 * the log's size when it is made and reports only the bytes after it.
 */
#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "veltra/platform/process_info.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "veltra/platform/utf16.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// The parent's environment, which Child::start copies into each POSIX child.
extern char** environ;
#endif

namespace veltra::test {

// On Windows the narrow path goes through toWide, so fs::path is not built from the ANSI code
// page.
fs::path programDir() {
#ifdef _WIN32
  return fs::path(platform::toWide(platform::executableDir()));
#else
  return fs::path(platform::executableDir());
#endif
}

std::string programFile(const std::string& base) {
#ifdef _WIN32
  return base + ".exe";
#else
  return base;
#endif
}

fs::path standinCoreFile() { return programDir() / "standin_core_copy.bin"; }

std::string utf8(const fs::path& path) {
#ifdef _WIN32
  return platform::fromWide(path.wstring());
#else
  return path.string();
#endif
}

// Wine's ntdll exports wine_get_version and Windows' ntdll does not, so finding that export marks
// a Wine run.
bool runningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Each part separates a different kind of clash: the pid separates processes running at once, the
// seed separates runs that reuse a pid, and the atomic counter separates calls within one process,
// even across threads. Example: "veltra-svc-4242-31337-0", then "...-1".
std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned long long seed = std::random_device{}();
#ifdef _WIN32
  unsigned long pid = ::GetCurrentProcessId();
#else
  unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
  return prefix + "-" + std::to_string(pid) + "-" + std::to_string(seed % 100000) + "-" +
         std::to_string(counter++);
}

TempDir::TempDir() {
  path_ = fs::temp_directory_path() / uniqueName("veltra-svc");
  fs::create_directories(path_);
}

// The error_code overload keeps the destructor from throwing, and a folder that cannot be removed
// is left behind.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary mode with truncation, so the file holds exactly these bytes with no line-ending
// translation on Windows.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout.
// A false result comes only after a failed test made past the deadline, which can overrun by one
// 20 ms sleep plus the condition's own time.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// ---- Child

#ifdef _WIN32
namespace {

std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    return arg;
  }
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// The handle is inheritable so the child can write through it. Its share flags let outSoFar read
// the file while the child writes, and let TempDir delete it.
HANDLE inheritableFile(const fs::path& path) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// The env pairs are not used on Windows. On failure the returned null frees the Child, whose
// native_ is still -1, so its destructor kills and closes nothing.
std::unique_ptr<Child> Child::start(const fs::path& program, const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>&) {
  std::unique_ptr<Child> child(new Child());
  std::wstring commandLine = quoteArg(program.wstring());
  for (const auto& a : args) {
    commandLine += L" " + quoteArg(platform::toWide(a));
  }
  HANDLE out = inheritableFile(child->files_.path() / "out");
  HANDLE err = inheritableFile(child->files_.path() / "err");
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  // Standard input comes from NUL, so a child that reads it meets end of file at once.
  HANDLE in =
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // Inheriting handles is what passes the three standard handles to the child, and the parent
  // closes its own copies right after. CreateProcessW needs the command line in a writable buffer.
  BOOL ok = ::CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
  if (!ok) {
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  // Only the process handle is kept, stored in native_, and it is closed in the destructor.
  child->native_ = reinterpret_cast<long long>(pi.hProcess);
  return child;
}

// A zero wait only polls the handle. Once it is signalled the exit code is cached in exitCode_ and
// done_ is set.
bool Child::running() {
  if (done_) return false;
  DWORD code = 0;
  HANDLE h = reinterpret_cast<HANDLE>(native_);
  if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(h, &code);
    exitCode_ = static_cast<int>(code);
    done_ = true;
    return false;
  }
  return true;
}

// The process is given exit code 9 and waited for up to 5 s, and 9 is recorded whether or not it
// has ended by then.
void Child::kill() {
  if (native_ != -1 && !done_) {
    HANDLE h = reinterpret_cast<HANDLE>(native_);
    ::TerminateProcess(h, 9);
    ::WaitForSingleObject(h, 5000);
    done_ = true;
    exitCode_ = 9;
  }
}

Child::~Child() {
  kill();
  if (native_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}
#else
// argv[0] is the program path. posix_spawn does not search PATH, so the program must be given as a
// path.
std::unique_ptr<Child> Child::start(const fs::path& program, const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& env) {
  std::unique_ptr<Child> child(new Child());
  std::vector<std::string> argvStore{program.string()};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // A prefix test on "key=", so an inherited "HOME=..." gives way to an env pair for HOME, while
    // "HOMEDIR=..." is kept. The given pairs are then appended.
    for (const auto& [k, v] : env) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) envStore.push_back(entry);
  }
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string outPath = (child->files_.path() / "out").string();
  std::string errPath = (child->files_.path() / "err").string();
  // Descriptor 0 reads /dev/null, and descriptors 1 and 2 go to freshly truncated files in this
  // Child's folder.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argvStore[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return nullptr;
  }
  child->native_ = pid;
  return child;
}

// WNOHANG makes waitpid return 0 while the child runs. An ended child is reaped here, and a death
// by signal gets 128 plus the signal number, for example SIGKILL 9 gives 137.
bool Child::running() {
  if (done_) return false;
  int status = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(native_), &status, WNOHANG);
  if (r == static_cast<pid_t>(native_)) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    done_ = true;
    return false;
  }
  return true;
}

// The blocking waitpid reaps the killed child, and 137 matches the code running() would have
// derived.
void Child::kill() {
  if (native_ != -1 && !done_) {
    ::kill(static_cast<pid_t>(native_), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(native_), &status, 0);
    done_ = true;
    exitCode_ = 137;
  }
}

Child::~Child() { kill(); }
#endif

// The output files are read only after the child has ended or been killed, so they hold everything
// it wrote.
ProcessResult Child::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  result.timedOut = !waitUntil([this] { return !running(); }, timeout);
  if (result.timedOut) {
    kill();
  }
  result.exitCode = exitCode_;
  result.out = readFile(files_.path() / "out");
  result.err = readFile(files_.path() / "err");
  return result;
}

std::string Child::outSoFar() const { return readFile(files_.path() / "out"); }

// When the program cannot be started, the result keeps exitCode -1 and timedOut false, and err
// carries the reason.
ProcessResult runProgram(const fs::path& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  auto child = Child::start(program, args, env);
  if (!child) {
    ProcessResult failed;
    failed.err = "could not start " + utf8(program);
    return failed;
  }
  return child->wait(timeout);
}

// ---- loopback sockets

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { ::closesocket(s); }
// WSAStartup runs once per process, through the static's initialiser.
void initSockets() {
  static bool done = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)done;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void closeSocket(Socket s) { ::close(s); }
void initSockets() {}
#endif

// Binding to port 0 lets the system choose a free port, and getsockname reads back which one it
// chose.
int freeLoopbackPort() {
  initSockets();
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t len = sizeof(address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len);
  closeSocket(s);
  return ntohs(address.sin_port);
}

int httpGetStatus(int port, const std::string& path, std::chrono::milliseconds timeout) {
  initSockets();
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return -1;
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
#else
  // The timeout is split into seconds and microseconds: 1500 ms becomes {1, 500000}.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<unsigned short>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    closeSocket(s);
    return -1;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string head;
  char buffer[512];
  // Reading stops once the status line's CRLF has arrived, or when the peer closes or the receive
  // timeout ends.
  while (head.find("\r\n") == std::string::npos) {
    int n = static_cast<int>(::recv(s, buffer, sizeof(buffer), 0));
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  closeSocket(s);
  // "HTTP/1.1 200 OK"
  auto space = head.find(' ');
  // For "HTTP/1.1 200 OK" the first space is at 8, so the head needs at least 12 bytes and
  // substr(9, 3) gives "200". An empty head has no space and yields -1.
  if (space == std::string::npos || head.size() < space + 4) return -1;
  return std::atoi(head.substr(space + 1, 3).c_str());
}

// ---- LogReader

LogReader::LogReader(fs::path file) : file_(std::move(file)) { start_ = readFile(file_).size(); }

// If the file has shrunk below the starting size, nothing is reported as added.
std::string LogReader::added() const {
  std::string all = readFile(file_);
  return all.size() > start_ ? all.substr(start_) : std::string();
}

// Each poll rereads the whole file and searches only the added part.
bool LogReader::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return added().find(text) != std::string::npos; }, timeout);
}

}  // namespace veltra::test
