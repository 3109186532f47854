/*
 * Offers no program resources on this platform: every lookup returns an empty optional.
 */
#include "veltra/platform/program_resource.h"

namespace veltra::platform {

std::optional<std::string> readProgramResource(const std::string&, const std::string&, std::size_t) {
  return std::nullopt;
}

}  // namespace veltra::platform
