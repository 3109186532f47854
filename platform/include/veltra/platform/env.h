#pragma once

#include <optional>
#include <string>

namespace veltra::platform {

// Environment variables as UTF-8. An absent variable is nullopt; a set but empty one is "".
std::optional<std::string> getEnv(const std::string& name);
bool setEnv(const std::string& name, const std::string& value);
bool unsetEnv(const std::string& name);

}  // namespace veltra::platform
