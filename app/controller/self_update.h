#pragma once

// The self-update offer: the check against the backend, the offer dialog and the hand-over to
// the updater. Part of the account controller, which makes it and forwards the screens' calls.

#include "common/operation.h"
#include "model/account_extras.h"
#include "model/json_read.h"
#include "model/user_device.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace veltra {

class SelfUpdate : public QObject {
  Q_OBJECT

 public:
  using Delay = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

  // delay: the pause between pointing the updater at the feed and its check.
  explicit SelfUpdate(Delay delay, QObject* parent = nullptr);

  // userAsked: confirm a current version with a toast. Single-flight: a check while one runs
  // joins it (its answer then answers the user too). A new offer closes the one shown before.
  void checkUpdate(bool userAsked);
  bool checkRunning() const { return check_.running(); }
  bool updateRunning() const { return run_.running(); }
  void setDelay(Delay delay) { delay_ = std::move(delay); }

  // The check's request body.
  static Json updateBody(const UserDevice& device, const QString& currentLocale);

 private:
  QCoro::Task<> _checkUpdate(SingleFlight::Lease lease);
  QCoro::Task<> _runUpdate(UpdateModel answer, std::shared_ptr<std::function<void()>> dismiss,
                           SingleFlight::Lease lease);

  Delay delay_;
  std::shared_ptr<std::function<void()>> dialog_;  // dismiss of the last offer dialog
  bool askedByUser_ = false;                       // the running check answers the user
  SingleFlight check_;
  SingleFlight run_;
};

}  // namespace veltra
