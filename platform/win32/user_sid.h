#pragma once

// The SID of the user this process runs as.

#include <windows.h>

#include <string>
#include <vector>

namespace veltra::platform {

// The token's user SID, copied out of the process token; false with a reason when it cannot be read.
bool currentUserSid(std::vector<BYTE>* sid, std::string* error);
// Its text form ("S-1-5-21-..."); empty when it cannot be converted.
std::string sidText(const std::vector<BYTE>& sid);

}  // namespace veltra::platform
