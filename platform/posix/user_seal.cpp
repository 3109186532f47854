/*
 * Stub for systems without a per-user sealing service: availability is always false, and sealing
 * and opening both return no value, filling in the same error text when asked.
 */
#include "veltra/platform/user_seal.h"

namespace veltra::platform {

bool userSealAvailable() { return false; }

std::optional<std::string> sealForUser(const std::string& /*plain*/, std::string* error) {
  if (error != nullptr) {
    *error = "no per-user sealing service on this system";
  }
  return std::nullopt;
}

std::optional<std::string> openUserSeal(const std::string& /*sealed*/, std::string* error) {
  if (error != nullptr) {
    *error = "no per-user sealing service on this system";
  }
  return std::nullopt;
}

}  // namespace veltra::platform
