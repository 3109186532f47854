#include "http/local_run_trust.h"

namespace veltra {

// A user's build takes no trust anchors from its environment.
void trustLocalRunCa() {}

}  // namespace veltra
