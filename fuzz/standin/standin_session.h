#pragma once

// One controller session of the stand-in core over a socket pair: the input is written and
// the write side shut, and everything the controller answers until it closes is returned.

#include <string>

namespace veltra::standin::fuzz {

// The controller secret of sessions that ask for one.
inline constexpr const char* kSecret = "s3cret";

std::string runControllerSession(const std::string& input, bool withSecret);

}  // namespace veltra::standin::fuzz
