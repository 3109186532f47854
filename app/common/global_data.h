#pragma once

// Owner of the one saved state record, the event bus and the debounced save.

#include "common/event_bus.h"
#include "common/preference_store.h"
#include "common/timer_source.h"
#include "common/token_seal.h"
#include "model/app_data.h"

#include <chrono>
#include <string>

namespace veltra {

class GlobalData {
 public:
  static constexpr std::chrono::milliseconds kSaveDelay{500};

  // The one record of the process; changed in place by every part of the application.
  static AppData& appData();
  static EventBus& eventBus();
  // The preference store that holds the state document (PreferenceStore::shared()).
  static PreferenceStore& preferences();

  // Loads the state document and records the install day (writing at once when it changed).
  // Never fails: an unreadable document is kept aside beside the store, logged, and replaced
  // by a new record. Completes before it returns.
  static void init();

  // Writes the whole record: at once, or 500 ms after the last of a burst of calls.
  // Never fails towards the caller; a failure is logged as "saveAppData failed".
  static void saveAppData(bool immediate = false);
  // Writes a pending debounced save now (for the exit paths); does nothing when none is pending.
  static void flush();
  // Writes a pending save and drops the save timer (at the application's end, before the
  // QApplication); a later save starts a new timer.
  static void release();
  static bool hasPendingSave();

  // The stored day when it holds more than blanks; otherwise the UTC day of now as yyyy-MM-dd.
  static std::string resolveInstallDay(const std::string& stored, std::chrono::system_clock::time_point now);

  // Tests: the source of the save timer and of "now" (the system one when null).
  static void setTimerSource(TimerSource* source);
  // Tests: the sealing of the saved tokens (the platform's when null).
  static void setTokenSealerForTesting(const TokenSealer* sealer);
  // Tests: a new record, no pending save, no blocked writes.
  static void resetForTesting();
};

}  // namespace veltra
