#pragma once

// Holds the application's first requests until its window has painted its first frame. Their TLS
// set-up (loading the TLS library, building the trust store) and the network threads would
// otherwise run on the main thread and the cores while the first frame is being built. Open
// unless the start-up holds it.

#include <QCoro/QCoroTask>

namespace veltra {

class NetworkStartGate {
 public:
  static void hold();
  static void open();
  static bool isHeld();
  // Completes at once while the gate is open, else when it opens.
  static QCoro::Task<> passed();
};

}  // namespace veltra
