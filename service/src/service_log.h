#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace veltra::service {

inline constexpr const char* kLogFileName = "veltra-helper.log";

// Folder of the running program: "current_exe" (with the system's error) or "invalid exe path".
Result<std::string> exe_dir();

// Opens "veltra-helper.log" in the folder for appending, once per process. A failed open
// leaves lines going to standard error only; a second call keeps the first file.
void init_log_file(const std::string& folder);

// The log file is moved to "veltra-helper.log.1" (replacing it) before it would grow past this.
inline constexpr std::uint64_t kMaxLogBytes = 20971520;

// "[" time stamp "] " message LF, to the log file (when open) and then to standard error.
void log_line(const std::string& message);

// Outside text (a client's program path, the core's own error text) for a log line: control
// characters and bytes that are not UTF-8 become escapes (\n, \x1b), so no such text can
// end a line or forge one.
std::string escape_for_log(std::string_view text);

// Test hook: the size at which the log rotates (0: kMaxLogBytes).
void set_log_limit_for_testing(std::uint64_t bytes);

// Lets the first of a run of like lines through at once and then one per interval, which
// carries the count of those held back since the last one written.
class RateLimitedLine {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimitedLine(std::chrono::milliseconds interval, std::function<Clock::time_point()> now = {});
  // The line to write now (with the count appended), or nothing when it is only counted.
  std::optional<std::string> pass(const std::string& line);

 private:
  std::chrono::milliseconds interval_;
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> lastWritten_;
  std::uint64_t held_ = 0;
};

// "SystemTime { intervals: N }", N the 100-nanosecond intervals since 1601-01-01 UTC.
std::string log_time_stamp(std::chrono::system_clock::time_point when);

// Joins a folder and a name with this system's separator.
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace veltra::service
