#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "core_host.h"
#include "request_protocol.h"

namespace veltra::service {

// Users may read and write but not create instances; LocalSystem and Administrators have full access.
inline constexpr const char* kPipeSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;BU)";

struct PipeServerSettings {
  // Windows: "\\.\pipe\veltra-helper"; POSIX: VELTRA_HELPER_SOCKET or "/run/veltra-helper.sock".
  std::string name;
  // The folder whose programs may be served; empty: the service's own folder.
  std::string clientDir;
  std::size_t maxRequestBytes = kMaxRequestBytes;
  // Bounds reading one request and writing its answer.
  std::chrono::milliseconds ioTimeout{3000};
  // A client that sends nothing holds its place for no longer than this.
  std::chrono::milliseconds firstByteTimeout{500};
  // Bounds the wait for the client to take the answer and close.
  std::chrono::milliseconds finishTimeout{2000};
  std::chrono::milliseconds acceptPause{300};
  // Windows: the access list of every instance.
  std::string sddl = kPipeSddl;
  // Refused clients are logged once per interval with a count, so no local user can fill the
  // disk by connecting again and again; the clock is the steady one unless a test gives one.
  std::chrono::milliseconds refusalLogInterval{60000};
  // Clients are served at once, each on a thread of its own, so no client holds up another:
  // at most this many per user (further ones are refused at once), and this many in all.
  std::size_t maxClientsPerUser = 4;
  std::size_t maxClients = 64;
  std::function<std::chrono::steady_clock::time_point()> clock;
};

PipeServerSettings default_pipe_server_settings();

// Serves clients side by side, one request per connection, until the flag is found set at
// the start of a turn or the security descriptor cannot be built (then the flag is set);
// returns once the clients being served have been answered.
void run_pipe_server(CoreState& state, std::atomic<bool>& shutdown_flag, const PipeServerSettings& settings);

// True when the program file lies directly in the folder.
bool program_in_folder(const std::string& program, const std::string& folder);

}  // namespace veltra::service
