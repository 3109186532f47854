#pragma once

#include <string>

namespace veltra::platform {

// Makes a folder (UTF-8 path) accessible to the current user only, for files that hold secrets.
// POSIX: mode 0700. Windows: a protected access list (no inherited entries) that grants full
// control to the current user and to SYSTEM, inherited by everything created inside.
// False with a reason when the folder is missing or its access cannot be set.
bool restrictFolderToUser(const std::string& folder, std::string* error);

}  // namespace veltra::platform
