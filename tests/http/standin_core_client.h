#pragma once

// The core client over the stand-in core loaded in process, with the privileged service absent
// (every service call fails as it does on a machine without it) and readiness timings short
// enough for tests.

#include "channel/clash_core_client.h"

#include <chrono>

namespace veltra::test {

inline void useStandinCoreWithoutService(const char* standinPath, std::chrono::milliseconds preStartPause) {
  using namespace std::chrono_literals;
  CoreServiceApi absent;
  absent.checkAvailability = []() -> QCoro::Task<WindowsServiceAvailability> {
    co_return WindowsServiceAvailability::notInstalled;
  };
  absent.isAvailable = []() -> QCoro::Task<bool> { co_return false; };
  absent.startCore = [](QString) -> QCoro::Task<void> {
    throw HelperPipeError("no service");
    co_return;
  };
  absent.stopCore = [](std::optional<std::chrono::milliseconds>) -> QCoro::Task<void> {
    throw HelperPipeError("no service");
    co_return;
  };
  CoreClientDeps deps;
  deps.binder = [path = std::string(standinPath)] {
    return VodedovavFfi::loadFrom({path}, CLASH_FFI_LIBRARY_NAME);
  };
  deps.service = absent;
  deps.timings.preStartPause = preStartPause;
  deps.timings.probeSpacing = 50ms;
  deps.timings.readinessLimit = 8s;
  deps.timings.earlyGiveUpAfter = 400ms;
  deps.timings.earlyGiveUpProbes = 3;
  ClashCoreClient::resetForTesting(std::move(deps));
}

}  // namespace veltra::test
