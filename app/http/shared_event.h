#pragma once

// A one-time event that any number of coroutines can wait for (a result shared by callers).

#include <QObject>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

namespace veltra {

class SharedEvent : public QObject {
  Q_OBJECT

 public:
  bool isDone() const { return done_; }
  void complete() {
    if (done_) return;
    done_ = true;
    Q_EMIT completed();
  }
  QCoro::Task<> wait() {
    if (!done_) co_await qCoro(this, &SharedEvent::completed);
  }

 Q_SIGNALS:
  void completed();

 private:
  bool done_ = false;
};

}  // namespace veltra
