#pragma once

// The steps of a connect at which the end-to-end tests hold it, so that a stop or a newer
// connect overtakes it there, and how a test sees that the connect has got there.

#include "channel/clash_core_client.h"

namespace veltra::test {

struct ConnectStep {
  const char* name;
  const char* slowRoute;  // a backend route answered late, or null
  bool afterTransform;    // a TUN configuration held in the permission check right after the transform
  bool prePause;          // held in the core client's pause before the start
  bool readiness;         // held while the started core is not ready yet
};

// The transform itself runs without a wait, so nothing can overtake it there; the first wait
// after it (the TUN permission check) stands for that step.
inline constexpr ConnectStep kConnectSteps[] = {
    {"kill-switch check", "/v1/killswitch/config", false, false, false},
    {"config fetch", "/vpn/node/config/v5", false, false, false},
    {"credential", "/v1/vpn/node/auth", false, false, false},
    {"after the transform", nullptr, true, false, false},
    {"pre-start pause", nullptr, false, true, false},
    {"readiness", nullptr, false, false, true},
};

// A connect begun with the core client's run count and the permission checks as they were.
struct ConnectHold {
  ConnectStep step;
  int runs = ClashCoreClient::inProcessRunCounter();
  int checks = 0;

  // Whether it is held at its step now, given the requests the slow route has had and the
  // permission checks made so far.
  bool reached(int slowRouteRequests, int checksNow) const {
    if (step.slowRoute) return slowRouteRequests == 1;
    if (step.afterTransform) return checksNow == checks + 1;
    if (step.prePause)
      return ClashCoreClient::currentStatus() == ClashCoreStatus::connecting &&
             ClashCoreClient::inProcessRunCounter() == runs;
    return ClashCoreClient::inProcessRunCounter() == runs + 1;
  }
};

}  // namespace veltra::test
