#pragma once

#include <string>

namespace veltra::platform {

// Makes a folder (UTF-8 path) accessible to the current user only, for files that hold secrets.
// POSIX: mode 0700. Windows: a protected access list (no inherited entries) that grants full
// control to the current user and to SYSTEM, inherited by everything created inside.
// False with a reason when the folder is missing or its access cannot be set.
bool restrictFolderToUser(const std::string& folder, std::string* error);

// Makes the folder (UTF-8 path) when it is missing and keeps it for the current user alone,
// for files that tell what the user did (logs). A link or reparse point in its place, or
// anything but a folder, is refused; POSIX: so is a folder of another user or one that others
// may write (mode 0700 otherwise); Windows: the access list of restrictFolderToUser.
// False with a reason.
bool prepareOwnFolder(const std::string& folder, std::string* error);

}  // namespace veltra::platform
