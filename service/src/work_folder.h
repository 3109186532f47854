#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace veltra::service {

// The short form of a start refused because W could not be secured.
inline constexpr const char* kWorkFolderText = "work folder cannot be secured";

// The folder of W that holds the service's own copies of the built-in rule sets.
inline constexpr const char* kRuleSetFolder = "rule-sets";

// A built-in rule set the core is to read: copied from the service's installation into
// W/rule-sets/<name>.
struct RuleSetCopy {
  std::string name;
  std::string source;
};

// Makes W, W/log and (when rule sets are asked for) W/rule-sets the service's alone before a
// core starts in W: created where missing, taken over and emptied when another user made them or
// could write them, a link in their place refused. The core's log is made in W/log for the
// service alone, and the rule sets are copied. Nothing is opened through a link.
// Windows: a protected access list for LocalSystem and the administrators on the folders (and,
// for the default layout, on the product folder).
// POSIX: owner the service's user, mode 0700; every folder from "/" down to W's parent is opened
// without following a link and must be the service user's, writable by no one else (a sticky
// folder such as /tmp, where no one else can replace what the service has in it, passes).
Status prepare_work_folder(const std::string& workDir, const std::vector<RuleSetCopy>& ruleSets);

}  // namespace veltra::service
