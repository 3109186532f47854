#pragma once

// Runs the system's own programs for the system proxy (reg, rundll32.exe, gsettings) by their
// absolute path in the system folder, each with a bound of its own. Free of Qt, so the Windows
// tests run the same code against Wine's programs.

#include <chrono>
#include <string>
#include <vector>

#include "services/system_proxy_commands.h"

namespace veltra {

// How long one run of the named program may take. The per-user refresh is only a hint to
// other programs and is cut off soon: Wine's rundll32 lacks its entry, and its crash dialog
// would otherwise hold the restore, and the exit waiting for it, to the long bound.
std::chrono::milliseconds systemProgramBound(const std::string& program);

ProxyRunResult runSystemProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace veltra
