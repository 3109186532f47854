/*
 * Hands out the timer source set for tests if there is one, else the system one.
 */
#include "ui/pages/setting/setting_timers.h"

namespace veltra {

namespace {
TimerSource* g_source = nullptr;
}

TimerSource& settingPageTimers() { return g_source != nullptr ? *g_source : TimerSource::system(); }

void setSettingPageTimersForTesting(TimerSource* source) { g_source = source; }

}  // namespace veltra
