#pragma once

namespace veltra {

// Adds the extra CAs of a local run to the settings. The application library that users get
// does nothing here; only the test build's library, linked from the same objects with a
// definition of its own, reads the CA file named by VELTRA_EXTRA_CA_FILE.
void trustLocalRunCa();

}  // namespace veltra
