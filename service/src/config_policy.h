#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace veltra::service {

// What a start hands the core once the document passed.
struct CheckedConfig {
  // The document with every built-in rule set pointed at the service's own copy in
  // W/rule-sets; nothing when no built-in rule set is named (the core gets the text as sent).
  std::optional<std::string> rewritten;
  // The built-in rule sets to copy there, each once.
  std::vector<std::string> ruleSets;
};

// The core runs as root/LocalSystem, so a document may not make it write or read outside the
// work folder, serve a folder, run a program, or listen beyond loopback. What the client
// writes passes: the mixed port (serving the LAN when the document allows it, as the
// proxy-port setting promises), a loopback controller, TUN, and the built-in rule sets, which
// the core then reads from the service's own copies. Member names are compared as the
// dialects' readers compare them (without regard to case, '-' and '_' left out), and a
// document in which a name occurs twice in one object, at any depth, is refused.
// A document that is not a JSON object is left to the core. The error's text is
// "config refused: " and the member, never a value from the document.
Result<CheckedConfig> check_config_policy(const std::string& config, const std::string& workDir);

// A member name as the readers compare it.
std::string member_key(std::string_view name);

}  // namespace veltra::service
