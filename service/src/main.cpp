#include "service_program.h"

int main(int argc, char** argv) { return veltra::service::run_main(argc, argv); }
