#include "service_log.h"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "veltra/platform/utf16.h"
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "veltra/platform/process_info.h"

namespace veltra::service {

namespace {

struct LogSlot {
  std::mutex mutex;
  bool set = false;
  std::string path;
  std::uint64_t bytes = 0;  // size of the file as written
  std::uint64_t limit = 0;  // 0: kMaxLogBytes
  std::uint64_t failedRotations = 0;
#ifdef _WIN32
  HANDLE file = INVALID_HANDLE_VALUE;
#else
  int file = -1;
#endif
};

LogSlot& slot() {
  static LogSlot* s = new LogSlot();  // never destroyed: threads may log while the process ends
  return *s;
}

#ifdef _WIN32
// The log names the hosts that users asked for: LocalSystem and the administrators alone read
// it, whatever the program folder lets others do.
constexpr const wchar_t* kLogSddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

HANDLE openLog(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  HANDLE file = ::CreateFileW(platform::toWide(path).c_str(), FILE_APPEND_DATA | READ_CONTROL | WRITE_DAC,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    // A file left by an earlier run keeps the list it was made with: it gets this one.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    ::SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, dacl, nullptr);
  }
  ::LocalFree(descriptor);
  return file;
}
bool isOpen(HANDLE h) { return h != INVALID_HANDLE_VALUE; }
void closeLog(HANDLE h) { ::CloseHandle(h); }
std::uint64_t sizeOf(HANDLE h) {
  LARGE_INTEGER size{};
  return ::GetFileSizeEx(h, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}
bool replaceFile(const std::string& from, const std::string& to) {
  return ::MoveFileExW(platform::toWide(from).c_str(), platform::toWide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING) != 0;
}
const HANDLE kClosed = INVALID_HANDLE_VALUE;
void writeWhole(HANDLE h, const std::string& line) {
  std::size_t offset = 0;
  while (offset < line.size()) {
    DWORD written = 0;
    if (!::WriteFile(h, line.data() + offset, static_cast<DWORD>(line.size() - offset), &written, nullptr) ||
        written == 0) {
      return;
    }
    offset += written;
  }
}
#else
// The log names the hosts that users asked for: root alone reads it. Never through a link,
// and nothing but a regular file (a FIFO planted there would hold every line up).
int openLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
bool isOpen(int fd) { return fd >= 0; }
void closeLog(int fd) { ::close(fd); }
std::uint64_t sizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}
bool replaceFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}
constexpr int kClosed = -1;
void writeWhole(int fd, const std::string& line) {
  std::size_t offset = 0;
  while (offset < line.size()) {
    ssize_t n = ::write(fd, line.data() + offset, line.size() - offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    offset += static_cast<std::size_t>(n);
  }
}
#endif

// Called with the lock held. Makes room for a line of n bytes: when the file would pass the
// bound it becomes the one backup and a new file starts. When the move fails the line is left
// out of the file (standard error still has it) so the bound holds; it is tried again every
// 100 lines.
bool makeRoom(LogSlot& s, std::uint64_t n) {
  const std::uint64_t limit = s.limit != 0 ? s.limit : kMaxLogBytes;
  if (s.bytes + n <= limit) return true;
  if (s.failedRotations % 100 != 0) {
    ++s.failedRotations;
    return false;
  }
  closeLog(s.file);
  s.file = kClosed;
  const bool moved = replaceFile(s.path, s.path + ".1");
  s.file = openLog(s.path);
  s.bytes = isOpen(s.file) ? sizeOf(s.file) : 0;
  if (!moved || !isOpen(s.file)) {
    ++s.failedRotations;
    return false;
  }
  s.failedRotations = 0;
  return true;  // a single line larger than the bound still starts the new file
}

}  // namespace

RateLimitedLine::RateLimitedLine(std::chrono::milliseconds interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

std::optional<std::string> RateLimitedLine::pass(const std::string& line) {
  const auto now = now_();
  if (lastWritten_ && now - *lastWritten_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  lastWritten_ = now;
  if (held_ == 0) return line;
  std::string out = line + " (" + std::to_string(held_) + " more like it since the last such line)";
  held_ = 0;
  return out;
}

std::string escape_for_log(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
      ++i;
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      ++i;
      continue;
    }
    if (c == '\t') {
      out += "\\t";
      ++i;
      continue;
    }
    // A whole UTF-8 sequence stays, unless it is a C1 control, a line or paragraph separator.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= text.size();
    unsigned cp = valid ? (c & (0xFF >> (len + 1))) : 0;
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      valid = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    valid = valid && !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
            cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && !(cp >= 0x80 && cp <= 0x9F) &&
            cp != 0x2028 && cp != 0x2029;
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    ++i;
  }
  return out;
}

void set_log_limit_for_testing(std::uint64_t bytes) {
  LogSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.limit = bytes;
  s.failedRotations = 0;
}

Result<std::string> exe_dir() {
  std::string path = platform::executablePath();
  if (path.empty()) {
#ifdef _WIN32
    return Error(platform::win32ErrorText(::GetLastError())).context("current_exe");
#else
    return Error(std::strerror(errno)).context("current_exe");
#endif
  }
  auto pos = path.find_last_of(platform::nativeSeparator() == '\\' ? "\\/" : "/");
  if (pos == std::string::npos) {
    return Error("invalid exe path");
  }
  return pos == 0 ? std::string("/") : path.substr(0, pos);
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == platform::nativeSeparator())) {
    return folder + name;
  }
  return folder + platform::nativeSeparator() + name;
}

void init_log_file(const std::string& folder) {
  const std::string path = join_path(folder, kLogFileName);
  auto file = openLog(path);
  LogSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.set) {
    if (isOpen(file)) {
      closeLog(file);
    }
    return;
  }
  s.set = true;
  s.file = file;
  s.path = path;
  s.bytes = isOpen(file) ? sizeOf(file) : 0;
}

std::string log_time_stamp(std::chrono::system_clock::time_point when) {
  // 1601-01-01 lies 11,644,473,600 s before the Unix epoch.
  constexpr long long kEpochOffset = 116444736000000000LL;
  auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  long long intervals = kEpochOffset + sinceUnix / 100;
  return std::string("SystemTime { intervals: ") + std::to_string(intervals) + " }";
}

void log_line(const std::string& message) {
  std::string line;
  line.reserve(message.size() + 48);
  line.append("[")
      .append(log_time_stamp(std::chrono::system_clock::now()))
      .append("] ")
      .append(message)
      .append("\n");
  LogSlot& s = slot();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (isOpen(s.file) && makeRoom(s, line.size())) {
      writeWhole(s.file, line);
      s.bytes += line.size();
    }
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace veltra::service
