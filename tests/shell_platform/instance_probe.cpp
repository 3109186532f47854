// A second process for the single-instance tests: claims the name and exits 0 when it is the
// first instance, 10 when another process holds the claim.
#include <cstdio>
#include <string>

#include "veltra/platform/single_instance.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veltra_instance_probe NAME FOLDER\n");
    return 2;
  }
  std::string error;
  auto claim = veltra::platform::SingleInstance::claim(argv[1], argv[2], &error);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  return claim.isFirst() ? 0 : 10;
}
