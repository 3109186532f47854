#pragma once

// The core's own event lines: "<UTC time> <LEVEL> <message>", appended to the log path the
// caller names. Only event messages are written, never the configuration.

#include <cstdio>
#include <mutex>
#include <string>

namespace veltra::standin {

class EventLog {
 public:
  explicit EventLog(const std::string& path);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void info(const std::string& message) { write("INFO", message); }
  void warn(const std::string& message) { write("WARN", message); }
  void error(const std::string& message) { write("ERROR", message); }

 private:
  void write(const char* level, const std::string& message);
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

// The current UTC time as "2024-05-01T12:00:00.123Z".
std::string utcTimestamp();

// Control characters replaced, so that one message stays one line.
std::string oneLine(const std::string& text, std::size_t limit = 200);

}  // namespace veltra::standin
