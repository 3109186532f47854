#pragma once

#include <optional>
#include <string>

namespace veltra::platform {

// Sealing of small secrets for the current user on this machine, so a copy of the sealed bytes
// is useless to other users and other machines. Windows: DPAPI in user scope. Other systems
// have no such service for every desktop session: userSealAvailable() is false there, and the
// caller relies on owner-only file permissions instead.
bool userSealAvailable();

// The sealed bytes, or none with a reason.
std::optional<std::string> sealForUser(const std::string& plain, std::string* error);
// The original bytes, or none when they were not sealed by this user here (or were changed).
std::optional<std::string> openUserSeal(const std::string& sealed, std::string* error);

}  // namespace veltra::platform
