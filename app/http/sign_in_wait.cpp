#include "http/sign_in_wait.h"

#include "common/global_data.h"

#include <QCoro/QCoroSignal>
#include <QObject>

namespace veltra {

namespace {

class Holds : public QObject {
  Q_OBJECT
 public:
  int count = 0;

 Q_SIGNALS:
  void released();
};

Holds& holds() {
  static Holds* instance = new Holds;  // lives for the process: waiters may outlast any owner
  return *instance;
}

bool tokenPresent() { return GlobalData::appData().isSignedIn(); }

}  // namespace

SignInWait::Hold::Hold() : held_(true) { ++holds().count; }

SignInWait::Hold::~Hold() { release(); }

SignInWait::Hold::Hold(Hold&& other) noexcept : held_(other.held_) { other.held_ = false; }

SignInWait::Hold& SignInWait::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void SignInWait::Hold::release() {
  if (!held_) return;
  held_ = false;
  Holds& h = holds();
  if (--h.count == 0) Q_EMIT h.released();
}

SignInWait::Hold SignInWait::hold() { return Hold(); }

bool SignInWait::isHeld() { return holds().count > 0; }

QCoro::Task<> SignInWait::passed() {
  while (holds().count > 0 && !tokenPresent()) co_await qCoro(&holds(), &Holds::released);
}

}  // namespace veltra

#include "sign_in_wait.moc"
