#pragma once
// The process's service log, opened once in a folder of its own for the whole test program.

#include "service_log.h"
#include "test_support.h"

namespace veltra::test {

inline const fs::path& testLogFile() {
  static const fs::path file = [] {
    static TempDir folder;  // lives until the process ends
    writeFile(folder.path() / service::kLogFileName, "earlier run\n");
    service::init_log_file(folder.str());
    return folder.path() / service::kLogFileName;
  }();
  return file;
}

}  // namespace veltra::test
