#pragma once

// Data resources built into the running program.

#include <cstddef>
#include <optional>
#include <string>

namespace veltra::platform {

// The bytes of the running program's resource of that type and name (Windows resources; always
// nullopt on POSIX). Resources larger than maxBytes are refused.
std::optional<std::string> readProgramResource(const std::string& type, const std::string& name,
                                               std::size_t maxBytes = 64 * 1024);

}  // namespace veltra::platform
