#include "service_log.h"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <windows.h>

#include "veltra/platform/utf16.h"
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "veltra/platform/process_info.h"

namespace veltra::service {

namespace {

struct LogSlot {
  std::mutex mutex;
  bool set = false;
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
HANDLE openLog(const std::string& path) {
  return ::CreateFileW(platform::toWide(path).c_str(), FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
bool isOpen(HANDLE h) { return h != INVALID_HANDLE_VALUE; }
void closeLog(HANDLE h) { ::CloseHandle(h); }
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
int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}
bool isOpen(int fd) { return fd >= 0; }
void closeLog(int fd) { ::close(fd); }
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

}  // namespace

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
  auto file = openLog(join_path(folder, kLogFileName));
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
    if (isOpen(s.file)) {
      writeWhole(s.file, line);
    }
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace veltra::service
