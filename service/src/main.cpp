#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include "service_program.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in a bare line feed, as on every system.
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  return veltra::service::run_main(argc, argv);
}
