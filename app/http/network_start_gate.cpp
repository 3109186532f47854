/*
 * Keeps one held flag for the whole process behind static calls. hold sets it, open clears it and
 * emits wasOpened, and passed lets coroutines wait for that signal. Calling open on a gate that is
 * not held emits nothing.
 */
#include "http/network_start_gate.h"

#include <QCoro/QCoroSignal>
#include <QObject>

namespace veltra {

namespace {

class Gate : public QObject {
  Q_OBJECT
 public:
  bool held = false;

 Q_SIGNALS:
  void wasOpened();
};

Gate& gate() {
  static Gate* instance = new Gate;  // lives for the process: waiters may outlast any owner
  return *instance;
}

}  // namespace

void NetworkStartGate::hold() { gate().held = true; }

void NetworkStartGate::open() {
  Gate& g = gate();
  if (!g.held) return;
  g.held = false;
  Q_EMIT g.wasOpened();
}

bool NetworkStartGate::isHeld() { return gate().held; }

QCoro::Task<> NetworkStartGate::passed() {
  if (!gate().held) co_return;
  co_await qCoro(&gate(), &Gate::wasOpened);
}

}  // namespace veltra

#include "network_start_gate.moc"
