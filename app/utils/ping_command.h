#pragma once

// The system ping tool's arguments and the reading of its output, free of Qt so the Windows
// cross build checks them against the real ping.exe.

#include <optional>
#include <string>
#include <vector>

namespace veltra {

// A host the ping tool can only read as a host: letters, digits and ". - : _ %", not empty,
// at most 253 characters, and not starting with "-" or "/" (both begin options on Windows).
bool isSafePingHost(const std::string& host);

// Windows: "-n" "1" "-w" "2000" host (one echo request, 2000 ms to wait for the reply).
// POSIX: "-n" "-c" "1" "-W" "2" host. Nothing when the host is not safe.
std::optional<std::vector<std::string>> pingArguments(const std::string& host, bool windows);

// The first "=" or "<", optional blanks, digits, optional blanks and "ms" (any letter case)
// gives the digits; 0 becomes 1. Nothing when there is no such text or the digits overflow.
std::optional<int> parsePingMilliseconds(const std::string& output);

// The Linux tool writes "time=0.045 ms": the whole milliseconds before the fraction; 0 becomes 1.
std::optional<int> parsePosixPingMilliseconds(const std::string& output);

}  // namespace veltra
