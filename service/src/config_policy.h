#pragma once

#include <string>

#include "error.h"

namespace veltra::service {

// The core runs as root/LocalSystem, so a document may not make it write outside the work
// folder, serve a folder, or listen beyond loopback. What the client writes passes: the mixed
// port (serving the LAN when the document allows it, as the proxy-port setting promises),
// a loopback controller, TUN, and the built-in rule-set files it copied (read only).
// A document that is not a JSON object is left to the core. The error's text is
// "config refused: " and the member, never a value from the document.
Status check_config_policy(const std::string& config, const std::string& workDir);

}  // namespace veltra::service
