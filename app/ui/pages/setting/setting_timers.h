#pragma once

#include "common/timer_source.h"

namespace veltra {

// The short delays of the settings tab's pages (the protocol list, the list controllers' start).
inline constexpr std::chrono::milliseconds kSettingPageDelay{10};
TimerSource& settingPageTimers();
// Tests: a manual clock in place of the system one (nullptr restores it).
void setSettingPageTimersForTesting(TimerSource* source);

}  // namespace veltra
