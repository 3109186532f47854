#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace veltra::service {

enum class CoreStatus : std::uint8_t { Stopped = 0, Starting = 1, Running = 2, Stopping = 3, Failed = 4 };

// "stopped", "starting", "running", "stopping", "failed".
const char* core_status_name(CoreStatus status);

struct CoreHostOptions {
  // Folder that holds the core library and wintun.dll; empty: the program's own folder.
  std::string programDir;
  // The core's working folder W (the core log is W/log/clash.log).
  std::string workDir;
  // Windows: the mutex name; POSIX: the lock file path (its folder is created when missing).
  std::string machineLockName;
  std::chrono::milliseconds startWait{1500};
  std::chrono::milliseconds stopWait{10000};
};

// Windows: W under ProgramData (or C:\ProgramData) \Veltra\service, the Global\ mutex.
// POSIX: W /var/lib/veltra-helper/service and the lock /run/veltra-helper/core-active.v1.lock,
// or VELTRA_HELPER_WORK_DIR and VELTRA_HELPER_LOCK_DIR when set (used by tests and packagers).
CoreHostOptions default_core_host_options();

// The core's log path for a working folder.
std::string core_log_path(const std::string& workDir);

// Who asks the core host to act. The service itself (its own stop at shutdown) is privileged.
struct Caller {
  // The uid in decimal (POSIX) or the SID text (Windows); a core belongs to the user who started it.
  std::string user;
  // root, LocalSystem or an elevated administrator: may stop or replace anyone's core.
  bool privileged = true;
  // For the log: the user and the process.
  std::string shown;
  static Caller service() { return {"service", true, "the service"}; }
};

// The answer to a stop or a start over a core that another user started, asked by someone
// who is neither that user nor privileged.
inline constexpr const char* kNotOwnerText = "core belongs to another user";

struct CoreSnapshot {
  CoreStatus status = CoreStatus::Stopped;
  std::optional<std::string> lastError;
};

// The core host's shared state: status, last error and the current core thread behind one
// lock, and the core library slot. Core threads keep it alive while they run.
class CoreState {
 public:
  explicit CoreState(CoreHostOptions options);
  CoreSnapshot snapshot() const;
  const CoreHostOptions& options() const;

  struct Shared;
  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Prepares W (with the service's copies of the named built-in rule sets), loads the library,
// starts a core thread and waits the start wait. Refused at once while a core is starting,
// running or stopping (with kNotOwnerText, before W is touched, when that core is another
// user's and the caller is not privileged), and when W cannot be secured.
Status start_core(CoreState& state, const std::string& config, const Caller& caller = Caller::service(),
                  const std::vector<std::string>& ruleSets = {});

// Where the service's installation keeps a built-in rule set:
// <program folder>/data/engine_assets/assets/core/srs/<name>, as beside the client's program.
std::string shipped_rule_set_path(const std::string& programDir, const std::string& name);

// Asks the core to shut down and waits at most the stop wait for its thread to end. A core
// that another user started is stopped only for a privileged caller.
Status stop_core(CoreState& state, const Caller& caller = Caller::service());

}  // namespace veltra::service
