/*
 * Entry point that picks a mode from argv[1]. "console" opens the log next to the executable and
 * starts the pipe server on a detached thread, and any other verb runs the platform's install,
 * uninstall or service dispatcher. A failing verb prints "Error: " and its full form, then returns
 * 1.
 */
#include "service_program.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "pipe_server.h"
#include "service_log.h"

namespace veltra::service {

namespace {

// Does not return on success: the process lives until it is killed.
Status run_console() {
  // When the folder cannot be found, nothing is logged, and run_main prints the error.
  auto dir = exe_dir();
  if (!dir) {
    return dir.error();
  }
  init_log_file(dir.value());
  log_line("running in console mode");
  // Shared with a thread that is never joined, so they live as long as the process.
  auto* shutdown_flag = new std::atomic<bool>(false);
  auto* state = new CoreState(default_core_host_options());
  start_pipe_thread(*state, *shutdown_flag);
  // The flag is not read here, so console mode ends only when the process is killed.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace

void start_pipe_thread(CoreState& state, std::atomic<bool>& shutdown_flag) {
  try {
    // State and flag are captured by reference, so the caller must keep them alive for good, while
    // the settings are copied into the lambda.
    std::thread([&state, &shutdown_flag, settings = default_pipe_server_settings()] {
      run_pipe_server(state, shutdown_flag, settings);
    }).detach();
  } catch (const std::system_error&) {
    log_line("ERROR: pipe server thread could not be started; stopping service");
    // Setting the flag tells whoever watches it that no server is running.
    shutdown_flag.store(true);
  }
}

int run_main(int argc, char** argv) {
  // With no argument the verb is "", which selects the service dispatcher.
  const char* verb = argc > 1 ? argv[1] : "";
  Status result;
  if (std::strcmp(verb, "install") == 0) {
    result = install_service();
  } else if (std::strcmp(verb, "uninstall") == 0) {
    result = uninstall_service();
  } else if (std::strcmp(verb, "console") == 0) {
    result = run_console();
  } else {
    result = run_service_dispatcher();
  }
  if (!result) {
    std::string text = "Error: " + result.error().fullForm() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace veltra::service
