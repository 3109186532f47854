// The three exports of the core's C interface.

#include "veltra/core/clash_ffi.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core_settings.h"
#include "event_log.h"
#include "run.h"

namespace {

using veltra::standin::CoreSettings;
using veltra::standin::EventLog;
using veltra::standin::Run;

// Caps the config at 64 MiB, that is 64 shifted left by 20 bits.
constexpr std::size_t kMaxConfigBytes = 64u << 20;

// Guards g_active. clash_start blocks inside serve, so clash_shutdown reaches the run from another
// thread.
std::mutex g_mutex;
std::shared_ptr<Run> g_active;  // the run that clash_shutdown reaches

// Returns the text in malloc'd memory for clash_free_string to release; no text, or a failed
// allocation, gives a null pointer.
char* copyOut(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  char* out = static_cast<char*>(std::malloc(text->size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text->data(), text->size());
  out[text->size()] = '\0';
  return out;
}

// Treats the bytes as UTF-8 so that non-ASCII folder names are not read in the narrow native
// encoding.
std::filesystem::path utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(utf8Path(path), ec);
}

bool isFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Clears g_active on every way out of start after the slot exists, but only while it still holds
// this run.
struct ActiveSlot {
  std::shared_ptr<Run> run;
  ~ActiveSlot() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_active == run) g_active.reset();
  }
};

std::optional<std::string> start(const char* config, const char* logPath, const char* workDir, int32_t flag,
                                 const std::shared_ptr<EventLog>& log) {
  auto fail = [&](const std::string& message) -> std::optional<std::string> {
    log->error(message);
    return message;
  };
  // Each failure is both logged and returned, so the caller receives it as the result text.
  if (flag != CLASH_FFI_START_FLAG) return fail("start flag must be 1, got " + std::to_string(flag));
  if (!config) return fail("config is missing");
  if (!workDir || !isFolder(workDir)) {
    return fail(std::string("working folder does not exist: ") +
                (workDir ? veltra::standin::oneLine(workDir) : ""));
  }
  (void)logPath;
  const std::string folder = workDir;
  std::optional<nlohmann::json> document;
  {
    const std::size_t length = std::strlen(config);
    if (length > kMaxConfigBytes) return fail("config is larger than 64 MiB");
    std::string error;
    document = veltra::standin::parseConfigText(std::string(config, length), &error);
    if (!document) return fail(error);
  }
  CoreSettings settings;
  std::string error;
  if (!veltra::standin::readSettings(*document, &settings, &error)) return fail(error);
  // The parsed document is released before the long-running serve call.
  document.reset();
  // TUN is only checked for permission and for wintun.dll in the working folder; no adapter is
  // created.
  if (settings.tunEnabled) {
    if (!settings.controls.tunPermitted) {
      return fail("tun: permission denied: the core needs administrator rights to create the TUN adapter");
    }
    if (!isFile(utf8Path(folder) / "wintun.dll")) {
      return fail("tun: wintun.dll was not found in the working folder");
    }
    log->info("tun adapter ready (simulated)");
  }

  ActiveSlot slot;
  slot.run = std::make_shared<Run>(std::move(settings), log);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_active) {
      // Resetting first keeps the slot's destructor from clearing the run that is already active.
      slot.run.reset();
      return fail("a core is already running in this process");
    }
    g_active = slot.run;
  }
  // serve blocks until the run stops. No value is logged as a panic, an empty string as a normal
  // stop, and any other text as the reason.
  std::optional<std::string> outcome = slot.run->serve();
  if (!outcome) {
    log->error("stopped: panic");
  } else if (outcome->empty()) {
    log->info("stopped");
  } else {
    log->error("stopped: " + *outcome);
  }
  return outcome;
}

}  // namespace

extern "C" {

CLASH_FFI_API char* clash_start(const char* config, const char* log_path, const char* work_dir,
                                int32_t flag) {
  try {
    auto log = std::make_shared<EventLog>(log_path ? std::string(log_path) : std::string());
    log->info("starting");
    return copyOut(start(config, log_path, work_dir, flag, log));
  } catch (const std::exception&) {
    return copyOut(std::string("stand-in core failed: internal error"));
  } catch (...) {
    return copyOut(std::string("stand-in core failed: internal error"));
  }
}

// Only asks the active run to stop and returns at once, with 0 whether or not a run was active.
CLASH_FFI_API int32_t clash_shutdown(void) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    run = g_active;
  }
  if (run) run->requestShutdown();
  return 0;
}

// Expects a pointer from clash_start, or null.
CLASH_FFI_API void clash_free_string(char* text) { std::free(text); }

}  // extern "C"
