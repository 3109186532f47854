#pragma once

#include <atomic>

#include "core_host.h"
#include "error.h"

namespace veltra::service {

inline constexpr const char* kServiceName = "veltra-helper";
inline constexpr const char* kServiceDisplayName = "VeltraHelper Service";

// The program: "install", "uninstall", "console", or (anything else) the service run.
// 0 on success; 1 after "Error: " and the full form on standard error.
int run_main(int argc, char** argv);

// Runs the pipe server on a thread of its own that nobody waits for.
void start_pipe_thread(CoreState& state, std::atomic<bool>& shutdown_flag);

// The system-specific verbs.
Status install_service();
Status uninstall_service();
Status run_service_dispatcher();

}  // namespace veltra::service
