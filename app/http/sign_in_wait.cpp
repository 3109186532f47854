#include "http/sign_in_wait.h"

#include "common/global_data.h"
#include "http/app_http.h"

#include <QCoro/QCoroSignal>

namespace veltra {

namespace {

SignInWait& current() { return AppHttp::getInstance().signInWait(); }

bool tokenPresent() { return GlobalData::appData().isSignedIn(); }

}  // namespace

SignInWait::Hold::Hold() : wait_(&current()) { ++wait_->count_; }

SignInWait::Hold::~Hold() { release(); }

SignInWait::Hold::Hold(Hold&& other) noexcept : wait_(other.wait_) { other.wait_ = nullptr; }

SignInWait::Hold& SignInWait::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    wait_ = other.wait_;
    other.wait_ = nullptr;
  }
  return *this;
}

void SignInWait::Hold::release() {
  SignInWait* wait = wait_.data();
  wait_ = nullptr;
  // Gone with its backend client: nobody waits on that count any more.
  if (wait == nullptr) return;
  if (--wait->count_ == 0) Q_EMIT wait->released();
}

SignInWait::Hold SignInWait::hold() { return Hold(); }

bool SignInWait::isHeld() { return current().count_ > 0; }

QCoro::Task<> SignInWait::passed() {
  for (;;) {
    SignInWait& wait = current();
    if (wait.count_ == 0 || tokenPresent()) co_return;
    auto released = qCoro(&wait, &SignInWait::released);
    co_await released;
  }
}

}  // namespace veltra
