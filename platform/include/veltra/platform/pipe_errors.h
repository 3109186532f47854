#pragma once

namespace veltra::platform {

// Failures of the service pipe are reported as these Windows error codes on every system,
// so callers (and their tests) read one set of numbers.
namespace pipe_error {
inline constexpr unsigned long kNotFound = 2;      // no pipe / no socket listening
inline constexpr unsigned long kAccessDenied = 5;  // refused by the access list or the name is taken
inline constexpr unsigned long kBrokenPipe = 109;  // the other end closed
inline constexpr unsigned long kTooLong = 111;     // more bytes than the caller allows
inline constexpr unsigned long kBusy = 231;        // every instance is serving another client
inline constexpr unsigned long kClosing = 232;     // the pipe is being closed
inline constexpr unsigned long kMoreData = 234;    // a message longer than the read (not a failure)
inline constexpr unsigned long kTimeout = 258;     // the call did not finish in time
}  // namespace pipe_error

}  // namespace veltra::platform
