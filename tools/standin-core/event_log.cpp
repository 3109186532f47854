/*
 * Appends timestamped single-line event records to a file opened once at construction; write
 * serializes callers on a mutex, stamps each line with utcTimestamp and sanitizes the message with
 * oneLine.
 */
#include "event_log.h"

#include <chrono>
#include <ctime>
#include <filesystem>

namespace veltra::standin {

EventLog::EventLog(const std::string& path) {
  // An empty path, like a failed open, leaves file_ null, and every write then does nothing.
  if (path.empty()) return;
  // The path is UTF-8; on Windows it must reach the wide file API intact.
  std::filesystem::path p(std::u8string(path.begin(), path.end()));
#ifdef _WIN32
  file_ = _wfopen(p.c_str(), L"ab");
#else
  file_ = std::fopen(p.c_str(), "ab");
#endif
}

EventLog::~EventLog() {
  if (file_) std::fclose(file_);
}

void EventLog::write(const char* level, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  std::string line = utcTimestamp() + " " + level + " " + oneLine(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushed after every line, so no event waits in stdio's buffer.
  std::fflush(file_);
}

std::string utcTimestamp() {
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &seconds);
#else
  gmtime_r(&seconds, &tm);
#endif
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return text;
}

std::string oneLine(const std::string& text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    // The limit is checked before each byte, so a 201-byte text keeps 200 bytes plus "...", while
    // one of exactly 200 bytes gets none.
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  }
  return out;
}

}  // namespace veltra::standin
