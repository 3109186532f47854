// Stands in for the client in the process runner tests: starts PROGRAM with the further
// arguments through the platform's process runner and waits for it, as the client waits for
// ping or reg. The tests kill this program and look at what became of its child.
#include <chrono>
#include <string>
#include <vector>

#include "veltra/platform/process_runner.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  std::vector<std::string> arguments(argv + 2, argv + argc);
  veltra::platform::ProcessResult r =
      veltra::platform::runProcess(argv[1], arguments, {std::chrono::minutes(10), 4096});
  return r.started ? r.exitCode : 4;
}
