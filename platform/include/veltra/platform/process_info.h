#pragma once

#include <string>

namespace veltra::platform {

// Absolute path of the running program, UTF-8. Empty when the system cannot tell.
std::string executablePath();

// Folder of the running program (no trailing separator). Empty when unknown.
std::string executableDir();

// The separator of this system's paths.
char nativeSeparator();

}  // namespace veltra::platform
