#pragma once

#include <chrono>
#include <string>

#include "error.h"

namespace veltra::service {

inline constexpr const char* kLogFileName = "veltra-helper.log";

// Folder of the running program: "current_exe" (with the system's error) or "invalid exe path".
Result<std::string> exe_dir();

// Opens "veltra-helper.log" in the folder for appending, once per process. A failed open
// leaves lines going to standard error only; a second call keeps the first file.
void init_log_file(const std::string& folder);

// "[" time stamp "] " message LF, to the log file (when open) and then to standard error.
void log_line(const std::string& message);

// "SystemTime { intervals: N }", N the 100-nanosecond intervals since 1601-01-01 UTC.
std::string log_time_stamp(std::chrono::system_clock::time_point when);

// Joins a folder and a name with this system's separator.
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace veltra::service
