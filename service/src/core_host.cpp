/*
 * Hosts the proxy core, loaded from a shared library in the program folder, on a background thread
 * and tracks its lifecycle. CoreState::Shared is held by shared_ptr, so callers and the core
 * thread share status, last error, owner and thread handle under one mutex. start_core checks the
 * owner, prepares W, loads the library, moves the status to Starting, starts core_thread_main,
 * waits startWait and reports. The core thread takes a machine-wide lock and calls the core's
 * start function; its return is read as the end of the core. stop_core marks Stopping, calls the
 * core's shutdown and waits up to stopWait for the thread.
 */
#include "core_host.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "service_log.h"
#include "veltra/core/clash_ffi.h"
#include "veltra/platform/dynamic_library.h"
#include "veltra/platform/env.h"
#include "veltra/platform/machine_lock.h"
#include "work_folder.h"

#ifdef _WIN32
#include "veltra/platform/utf16.h"
#endif

namespace veltra::service {

namespace fs = std::filesystem;

struct CoreState::Shared {
  explicit Shared(CoreHostOptions o) : options(std::move(o)) {}
  // A joinable std::thread destroyed without a join calls std::terminate, so a thread still
  // running is let go.
  ~Shared() {
    if (thread && thread->joinable()) {
      thread->detach();
    }
  }

  // Fixed at construction, so it is read without the lock.
  const CoreHostOptions options;
  mutable std::mutex mutex;
  // status, lastError, thread and owner are all guarded by mutex.
  CoreStatus status = CoreStatus::Stopped;
  std::optional<std::string> lastError;
  std::optional<std::thread> thread;
  // The user whose start made the current core; kept until a stop has ended it.
  std::optional<std::string> owner;

  // Starts prepare W one at a time: two at once must not copy into or empty it together.
  std::mutex prepareMutex;

  // The core library slot: set once, never cleared or unloaded.
  std::mutex libraryMutex;
  // Filled by load_core_library; later loads return the stored library.
  std::optional<platform::DynamicLibrary> library;
};

namespace {

constexpr const char* kWintunName = "wintun.dll";

// On Windows the UTF-8 text is widened first, since a narrow path there is not read as UTF-8.
fs::path toPath(const std::string& utf8) {
#ifdef _WIN32
  return fs::path(platform::toWide(utf8));
#else
  return fs::path(utf8);
#endif
}

std::string systemText(const std::error_code& ec) {
#ifdef _WIN32
  return platform::win32ErrorText(static_cast<unsigned long>(ec.value()));
#else
  return ec.message();
#endif
}

// The configured folder wins; otherwise the folder of the running executable is used.
Result<std::string> program_dir(const CoreState::Shared& shared) {
  if (!shared.options.programDir.empty()) {
    return shared.options.programDir;
  }
  return exe_dir();
}

// Detaching before reset keeps the destroyed thread object from calling std::terminate.
void detach(std::optional<std::thread>& thread) {
  if (thread && thread->joinable()) {
    thread->detach();
  }
  thread.reset();
}

// Reads the whole file as bytes; returns nullopt when it cannot be opened.
std::optional<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Places the program folder's wintun.dll in W. A copy found in W that does not match the
// program folder's (one the service did not place) is replaced, or removed when there is none.
void ensure_wintun(const CoreState::Shared& shared, const std::string& workDir) {
  fs::path target = toPath(join_path(workDir, kWintunName));
  // An error from exists counts as absent.
  std::error_code ec;
  bool present = fs::exists(target, ec);
  auto dir = program_dir(shared);
  std::optional<fs::path> source;
  if (dir) {
    fs::path candidate = toPath(join_path(dir.value(), kWintunName));
    if (fs::is_regular_file(candidate, ec)) {
      source = candidate;
    }
  }
  if (!source) {
    if (present) {
      fs::remove(target, ec);
      log_line("ensure_wintun: removed a wintun.dll that the service did not place");
    }
    return;
  }
  if (present) {
    // Compares byte for byte. A file that cannot be read counts as different and is replaced.
    auto mine = readWhole(*source);
    auto theirs = readWhole(target);
    if (mine && theirs && *mine == *theirs) {
      return;
    }
    log_line("ensure_wintun: replacing a wintun.dll that the service did not place");
  }
  if (present) {
    fs::remove(target, ec);
  }
  // ec still holds the result of remove, or the successful is_regular_file, so the copy is skipped
  // after a failed remove.
  if (!ec) {
    fs::copy_file(*source, target, ec);
  }
  // Failures are only logged; the start goes on without the file.
  if (ec) {
    log_line("ensure_wintun: copy failed: " + systemText(ec));
  }
}

Result<platform::DynamicLibrary> load_core_library(CoreState::Shared& shared) {
  {
    // Fast path: a stored library is returned without loading again.
    std::lock_guard<std::mutex> lock(shared.libraryMutex);
    if (shared.library) {
      return *shared.library;
    }
  }
  auto dir = program_dir(shared);
  if (!dir) {
    return dir.error();
  }
  std::string path = join_path(dir.value(), CLASH_FFI_LIBRARY_NAME);
  std::error_code ec;
  // Checked first, so a missing file gives a plain error instead of a loader message.
  if (!fs::exists(toPath(path), ec)) {
    return Error("core library not found: " + path);
  }
  std::string loaderError;
  // Loaded outside libraryMutex, so a slow load does not block others' fast path.
  auto library = platform::DynamicLibrary::openAbsolute(path, &loaderError);
  if (!library.isOpen()) {
    return Error(loaderError).context("load " + path);
  }
  std::lock_guard<std::mutex> lock(shared.libraryMutex);
  // Two threads can both load. The first to store wins, and the other closes its own handle.
  if (shared.library) {
    library.close();  // another thread stored one first
    return *shared.library;
  }
  shared.library = library;
  return library;
}

// Copies a text returned by the core as UTF-8, invalid sequences replaced by U+FFFD.
std::string copyUtf8Lossy(const char* text) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  // The core's text is NUL-terminated, and its length is found by scanning.
  std::size_t n = std::char_traits<char>::length(text);
  while (i < n) {
    unsigned char c = s[i];
    // Lead byte: 0xxxxxxx means 1 byte, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4. A continuation byte
    // or 0xF8 and above gives 0, which is invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (s[i + k] & 0xC0) == 0x80;
    }
    if (valid && len > 1) {
      // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4.
      unsigned cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
      // Refuses overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes
      // to 0 in two bytes, which is overlong.
      valid = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
              cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(text + i, len);
      i += len;
    } else {
      // One replacement per bad byte, resuming at the next byte. For example, C0 80 becomes two
      // U+FFFD, since the lone 80 is also invalid.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Status run_core(CoreState::Shared& shared, const std::string& config, const std::string& logPath,
                const std::string& workDir) {
  auto library = load_core_library(shared);
  if (!library) {
    return library.error();
  }
  std::string lookupError;
  auto start = reinterpret_cast<clash_start_fn>(library.value().symbol(CLASH_FFI_SYMBOL_START, &lookupError));
  if (start == nullptr) {
    return Error(lookupError).context("clash_start symbol");
  }
  auto freeString =
      reinterpret_cast<clash_free_string_fn>(library.value().symbol(CLASH_FFI_SYMBOL_FREE, &lookupError));
  if (freeString == nullptr) {
    return Error(lookupError).context("clash_free_string symbol");
  }
  // c_str() would cut the text at an embedded NUL, so such text is refused instead.
  if (config.find('\0') != std::string::npos) {
    return Error("config contains NUL");
  }
  if (logPath.find('\0') != std::string::npos) {
    return Error("log path contains NUL");
  }
  if (workDir.find('\0') != std::string::npos) {
    return Error("cwd contains NUL");
  }
  // The caller treats the return of this call as the end of the core.
  char* result = start(config.c_str(), logPath.c_str(), workDir.c_str(), CLASH_FFI_START_FLAG);
  if (result == nullptr) {
    return Error("core panicked (null return from clash_start)");
  }
  std::string text = copyUtf8Lossy(result);
  // The text goes back to the library's own free function once it has been copied.
  freeString(result);
  // An empty text means the core ended without error.
  if (text.empty()) {
    return {};
  }
  return Error(text);
}

platform::MachineLock acquire_machine_lock(const std::string& name) {
#ifndef _WIN32
  std::error_code ec;
  // The lock file's folder is created first; a failure here surfaces as a lock that is not owned.
  fs::create_directories(toPath(name).parent_path(), ec);
#endif
  return platform::MachineLock::tryAcquire(name);
}

void core_thread_main(std::shared_ptr<CoreState::Shared> shared, std::string workDir, std::string logPath,
                      std::string config) {
  // The lock named by machineLockName must be owned before the core starts. When it is busy, the
  // status becomes Failed, which start_core reports if it happens within startWait.
  platform::MachineLock lock = acquire_machine_lock(shared->options.machineLockName);
  if (!lock.owned()) {
    std::lock_guard<std::mutex> guard(shared->mutex);
    shared->status = CoreStatus::Failed;
    shared->lastError = "another Veltra core is already active on this machine";
    log_line("core thread: machine lock busy \xE2\x80\x94 refusing double-start");
    return;
  }
  log_line("core thread: clash_start");
  Status result = run_core(*shared, config, logPath, workDir);
  {
    std::lock_guard<std::mutex> guard(shared->mutex);
    // A failed start, a requested stop and any other return each leave a different status and log
    // line.
    if (!result) {
      shared->status = CoreStatus::Failed;
      shared->lastError = result.error().shortForm();
      log_line("core thread: start failed: " + escape_for_log(result.error().shortForm()));
    } else if (shared->status == CoreStatus::Stopping) {
      shared->status = CoreStatus::Stopped;
      log_line("core thread: exited (stop requested)");
    } else {
      shared->status = CoreStatus::Failed;
      shared->lastError = "core exited unexpectedly";
      log_line("core thread: exited unexpectedly");
    }
  }
  lock.release();
}

struct JoinOnce {
  std::thread thread;
  // Detaches when no join happened, as when the helper thread could not be started.
  ~JoinOnce() {
    if (thread.joinable()) {
      thread.detach();
    }
  }
};

// One-way channel from a join helper to the waiting stop.
struct StopChannel {
  std::mutex mutex;
  std::condition_variable cv;
  // Set under mutex by the helper. The wait_for predicate reads it, so a notify that comes before
  // the wait is not lost.
  bool sent = false;
};

}  // namespace

const char* core_status_name(CoreStatus status) {
  switch (status) {
    case CoreStatus::Stopped:
      return "stopped";
    case CoreStatus::Starting:
      return "starting";
    case CoreStatus::Running:
      return "running";
    case CoreStatus::Stopping:
      return "stopping";
    case CoreStatus::Failed:
      return "failed";
  }
  // Reached only for a value outside the enum.
  return "failed";
}

CoreHostOptions default_core_host_options() {
  CoreHostOptions options;
#ifdef _WIN32
  // %ProgramData%\Veltra\service, with a fixed fallback when the variable is unset.
  std::string base = platform::getEnv("ProgramData").value_or("C:\\ProgramData");
  options.workDir = join_path(join_path(base, "Veltra"), "service");
  options.machineLockName = "Global\\Veltra.Core.Active.v1";
#else
  // Environment variables may move the work folder and the lock file; otherwise fixed defaults are
  // used.
  options.workDir = platform::getEnv("VELTRA_HELPER_WORK_DIR").value_or("/var/lib/veltra-helper/service");
  options.machineLockName = join_path(
      platform::getEnv("VELTRA_HELPER_LOCK_DIR").value_or("/run/veltra-helper"), "core-active.v1.lock");
#endif
  return options;
}

std::string shipped_rule_set_path(const std::string& programDir, const std::string& name) {
  std::string path = programDir;
  // For example, "proxy.srs" gives programDir/data/engine_assets/assets/core/srs/proxy.srs.
  for (const char* part : {"data", "engine_assets", "assets", "core", "srs"}) {
    path = join_path(path, part);
  }
  return join_path(path, name);
}

std::string core_log_path(const std::string& workDir) {
  return join_path(join_path(workDir, "log"), "clash.log");
}

CoreState::CoreState(CoreHostOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

const CoreHostOptions& CoreState::options() const { return shared_->options; }

CoreSnapshot CoreState::snapshot() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return {shared_->status, shared_->lastError};
}

namespace {

// Called with the lock held: a core is up (starting, running or stopping) and it is not the caller's.
bool othersCore(const CoreState::Shared& shared, const Caller& caller) {
  const bool up = shared.status == CoreStatus::Starting || shared.status == CoreStatus::Running ||
                  shared.status == CoreStatus::Stopping;
  // Privileged callers and cores with no owner are never blocked, and Stopped or Failed cores
  // block no one.
  return up && !caller.privileged && shared.owner && *shared.owner != caller.user;
}

}  // namespace

Status start_core(CoreState& state, const std::string& config, const Caller& caller,
                  const std::vector<std::string>& ruleSets) {
  // The local shared_ptr keeps Shared alive for the whole call.
  std::shared_ptr<CoreState::Shared> shared = state.shared();
  const std::string workDir = shared->options.workDir;
  const std::string logPath = core_log_path(workDir);
  {
    // Another user's core runs in W: nothing of W is touched for this caller.
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (othersCore(*shared, caller)) {
      return Error(kNotOwnerText);
    }
  }
  // Held through preparing W, placing wintun and loading the library, then released before the
  // status changes.
  std::unique_lock<std::mutex> preparing(shared->prepareMutex);
  std::vector<RuleSetCopy> copies;
  if (!ruleSets.empty()) {
    auto dir = program_dir(*shared);
    if (!dir) {
      return dir.error().context(kWorkFolderText);
    }
    for (const std::string& name : ruleSets) {
      // Each name is copied from the program's shipped rule-set folder.
      copies.push_back({name, shipped_rule_set_path(dir.value(), name)});
    }
  }
  // The core runs privileged in W: it never starts in a folder that others could have prepared.
  if (Status prepared = prepare_work_folder(workDir, copies); !prepared) {
    log_line("work folder: " + prepared.error().fullForm());
    return prepared.error().context(kWorkFolderText);
  }
  // Errors here are only logged.
  ensure_wintun(*shared, workDir);
  auto library = load_core_library(*shared);
  if (!library) {
    return library.error().context("load core library");
  }
  preparing.unlock();
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    // Checked again because, while W was prepared without the status lock, another caller may have
    // started a core.
    if (othersCore(*shared, caller)) {
      return Error(kNotOwnerText);
    }
    switch (shared->status) {
      case CoreStatus::Starting:
      case CoreStatus::Running:
        return Error(std::string("core already ") + core_status_name(shared->status));
      case CoreStatus::Stopping:
        return Error("core is stopping");
      case CoreStatus::Stopped:
      case CoreStatus::Failed:
        // A failed core may be started again, and the caller becomes the owner.
        shared->status = CoreStatus::Starting;
        shared->lastError.reset();
        shared->owner = caller.user;
        break;
    }
  }
  std::thread thread;
  try {
    // Arguments are copied into the thread, and the shared_ptr keeps Shared alive while the core
    // runs.
    thread = std::thread(core_thread_main, shared, workDir, logPath, config);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->status = CoreStatus::Failed;
    shared->lastError = "core thread could not be started";
    log_line("core thread could not be started");
    return Error("core thread could not be started");
  }
  {
    // The detach below is needed because assigning over a joinable std::thread calls
    // std::terminate.
    std::lock_guard<std::mutex> lock(shared->mutex);
    detach(shared->thread);  // an earlier core thread is not waited for
    shared->thread = std::move(thread);
  }
  // A core that fails within startWait reports its error to this caller; later failures show only
  // in snapshot.
  std::this_thread::sleep_for(shared->options.startWait);
  std::lock_guard<std::mutex> lock(shared->mutex);
  if (shared->status == CoreStatus::Failed) {
    return Error(shared->lastError.value_or("core start failed"));
  }
  // Only Starting becomes Running. A stop that came in during the wait leaves Stopping or Stopped
  // as it is, and success is still returned.
  if (shared->status == CoreStatus::Starting) {
    shared->status = CoreStatus::Running;
    log_line("core running");
  }
  return {};
}

Status stop_core(CoreState& state, const Caller& caller) {
  std::shared_ptr<CoreState::Shared> shared = state.shared();
  std::optional<std::thread> coreThread;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (othersCore(*shared, caller)) {
      return Error(kNotOwnerText);
    }
    switch (shared->status) {
      case CoreStatus::Starting:
      case CoreStatus::Running:
      case CoreStatus::Stopping:
        shared->status = CoreStatus::Stopping;
        // The handle is taken out so a later start's detach cannot touch the thread this stop
        // waits on.
        coreThread = std::move(shared->thread);
        shared->thread.reset();
        break;
      case CoreStatus::Stopped:
      // Nothing runs, so Failed is cleared to Stopped.
      case CoreStatus::Failed:
        shared->status = CoreStatus::Stopped;
        return {};
    }
  }
  // The shutdown call runs without the status lock, and a missing symbol just skips it.
  if (auto library = load_core_library(*shared)) {
    std::string ignored;
    auto shutdown =
        reinterpret_cast<clash_shutdown_fn>(library.value().symbol(CLASH_FFI_SYMBOL_SHUTDOWN, &ignored));
    if (shutdown != nullptr) {
      shutdown();
    }
  }
  // A second stop while one is already waiting finds the handle taken and returns here at once.
  if (!coreThread || !coreThread->joinable()) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->status = CoreStatus::Stopped;
    shared->owner.reset();
    log_line("core stopped (no thread)");
    return {};
  }
  auto channel = std::make_shared<StopChannel>();
  bool joined = false;
  try {
    // Held by pointer so that a helper that cannot be started leaves the core thread detached.
    auto core = std::make_shared<JoinOnce>();
    core->thread = std::move(*coreThread);
    // A helper joins the core thread so this call can give up after stopWait. Detached, it
    // outlives the call when the core never ends.
    std::thread helper([channel, core] {
      core->thread.join();
      std::lock_guard<std::mutex> lock(channel->mutex);
      channel->sent = true;
      channel->cv.notify_all();
    });
    helper.detach();
    std::unique_lock<std::mutex> lock(channel->mutex);
    // True when the helper finished within stopWait.
    joined = channel->cv.wait_for(lock, shared->options.stopWait, [&] { return channel->sent; });
  } catch (const std::system_error&) {
    joined = false;  // no helper thread: treated as a stop that did not finish in time
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  if (joined) {
    shared->status = CoreStatus::Stopped;
    shared->owner.reset();
    log_line("core stopped");
    return {};
  }
  // After a timeout the core thread may still end later. core_thread_main then finds Failed, not
  // Stopping, and records "core exited unexpectedly".
  shared->status = CoreStatus::Failed;
  shared->lastError = "core did not stop within timeout";
  log_line("core stop timeout");
  return Error("core stop timeout");
}

}  // namespace veltra::service
