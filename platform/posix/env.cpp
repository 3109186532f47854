/*
 * Thin wrappers over getenv, setenv and unsetenv: an unset variable reads as nullopt, and one set
 * to "" reads as an empty string.
 */
#include "veltra/platform/env.h"

#include <cstdlib>

namespace veltra::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

bool setEnv(const std::string& name, const std::string& value) {
  // The 1 replaces any existing value.
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unsetEnv(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

}  // namespace veltra::platform
