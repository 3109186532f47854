#pragma once

// Runs one proxy core at a time inside this process. clash_start blocks for as long as the core
// runs, so every run gets its own worker thread that talks to the main thread only by messages.

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QCoro/QCoroTask>

#include "channel/clash_ffi.h"
#include "utils/completion.h"

namespace veltra {

// What a worker sends back when its run ends. `error` is set only when the run failed inside
// the worker; `result` is then null.
struct ClashRunOutcome {
  std::optional<QString> result;
  std::optional<QString> error;
};

// A start while a run is active.
class ClashStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {
struct RunnerPostbox;
struct WorkerGate;
}  // namespace detail

class ClashFfiRunner : public QObject {
  Q_OBJECT

 public:
  // How a worker binds the library (each worker binds afresh; all reach the same loaded library).
  using Binder = std::function<VodedovavFfi()>;
  // How a worker thread is started; throws when it cannot be.
  using Spawner = std::function<void(std::function<void()>)>;

  static constexpr std::chrono::milliseconds kStopWait{3000};
  // How often a stop repeats the shutdown while it waits.
  static constexpr std::chrono::milliseconds kShutdownRepeat{100};
  static inline const char* const kAlreadyRunning = "clash core already running; call stop() first";

  explicit ClashFfiRunner(Binder binder = {}, std::chrono::milliseconds stopWait = kStopWait,
                          Spawner spawner = {}, QObject* parent = nullptr);
  ~ClashFfiRunner() override;

  // Starts a run; the completion is set when the run ends (never, for a run whose stop timed out).
  // The log's folder is made the user's alone and the log owner-only first; a folder or file
  // that cannot be (a link, another user's) ends the run at once with the reason.
  // Throws ClashStateError while a worker is recorded.
  std::shared_ptr<Completion<ClashRunOutcome>> start(const QString& config, const QString& workDir,
                                                     const QString& logPath);

  // Calls `shutdown` (the caller's clash_shutdown) and waits up to the stop wait for the run to end;
  // a run that does not end is forgotten. A run whose worker is still coming up is kept from
  // entering the core. Runs forgotten earlier that are still inside the core get `shutdown`
  // again and the same wait. Returns the shutdown function's result, or 0 when it was not called.
  QCoro::Task<int32_t> stop(std::function<int32_t()> shutdown);

  // Whether a worker is recorded, i.e. a run is active.
  bool hasWorker() const { return worker_ != nullptr; }
  // Whether the current run's worker thread was started and has not reached its gate yet.
  bool workerPending() const { return pending_ != nullptr; }
  // Whether stop has anything to reach: a run starting or active, or a forgotten one still in the core.
  bool needsStop() const;
  int runNumber() const { return runNumber_; }

 private:
  friend struct detail::RunnerPostbox;

  void onWorkerUp(int run, const std::shared_ptr<detail::WorkerGate>& gate);
  void onOutcome(int run, ClashRunOutcome outcome);
  void cleanup(int run);

  Binder binder_;
  std::chrono::milliseconds stopWait_;
  Spawner spawner_;
  std::shared_ptr<detail::RunnerPostbox> postbox_;

  int runNumber_ = 0;
  std::shared_ptr<detail::WorkerGate> worker_;                  // recorded worker
  std::optional<int> channelRun_;                               // open reply channel (by run number)
  std::shared_ptr<Completion<ClashRunOutcome>> completion_;     // completion of the current run
  std::vector<std::weak_ptr<detail::WorkerGate>> gates_;        // workers not yet past their gate
  std::shared_ptr<detail::WorkerGate> pending_;                 // the current run's worker, not yet up
  std::vector<std::shared_ptr<detail::WorkerGate>> forgotten_;  // runs forgotten after the stop wait
};

}  // namespace veltra
