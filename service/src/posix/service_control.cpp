#include "service_program.h"

namespace veltra::service {

// No service manager is known on this system; "console" runs the service in the foreground.
Status install_service() {
  return Error(
             "no service manager that this program knows is available on this system; "
             "run \"console\" from the system's own service definition instead")
      .context("failed to install service");
}

Status uninstall_service() {
  return Error("no service manager that this program knows is available on this system")
      .context("failed to uninstall service");
}

Status run_service_dispatcher() {
  return Error(
             "the program was not started by a service manager (use \"console\" to run it in the foreground)")
      .context("failed to start service dispatcher");
}

}  // namespace veltra::service
