#pragma once

#include <string>

#include "error.h"

namespace veltra::service {

// The short form of a start refused because W could not be secured.
inline constexpr const char* kWorkFolderText = "work folder cannot be secured";

// Creates the folder with every missing parent and makes it writable by the service's own
// account and the administrators only (Windows: a protected access list on the folder and,
// for the default layout, on its product folder; POSIX: owner the service, mode 0755), so
// ordinary users cannot plant files that the core, running privileged, would pick up.
Status secure_folder(const std::string& path);

}  // namespace veltra::service
