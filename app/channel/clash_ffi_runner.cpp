#include "channel/clash_ffi_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <QCoro/QCoroTimer>

#include "common/error_text.h"
#include "veltra/platform/own_file.h"
#include "veltra/platform/owner_only_folder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace veltra {

namespace detail {

// Holds a new worker before it calls into the core, until the main thread records it (go) or
// finds it superseded (abort): that is how a worker is ended before it starts the core.
struct WorkerGate {
  enum class State { waiting, go, abort };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::waiting;
  std::atomic<bool> inCore{false};  // between entering and leaving clash_start

  void set(State next) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state != State::waiting) {
        return;
      }
      state = next;
    }
    changed.notify_all();
  }

  State wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return state != State::waiting; });
    return state;
  }
};

// The one way workers reach the runner: queues a call onto the main thread while the runner lives.
struct RunnerPostbox {
  std::mutex mutex;
  ClashFfiRunner* runner = nullptr;

  void workerUp(int run, std::shared_ptr<WorkerGate> gate) {
    std::lock_guard<std::mutex> lock(mutex);
    if (runner == nullptr) {
      gate->set(WorkerGate::State::abort);
      return;
    }
    ClashFfiRunner* target = runner;
    QMetaObject::invokeMethod(
        target, [target, run, gate] { target->onWorkerUp(run, gate); }, Qt::QueuedConnection);
  }

  void outcome(int run, ClashRunOutcome outcome) {
    std::lock_guard<std::mutex> lock(mutex);
    if (runner == nullptr) {
      return;
    }
    ClashFfiRunner* target = runner;
    QMetaObject::invokeMethod(
        target, [target, run, outcome = std::move(outcome)] { target->onOutcome(run, outcome); },
        Qt::QueuedConnection);
  }
};

}  // namespace detail

namespace {

struct ClashStartArgs {
  std::shared_ptr<detail::RunnerPostbox> reply;
  std::shared_ptr<detail::WorkerGate> gate;
  int run;
  ClashFfiRunner::Binder binder;
  QString config;
  QString logPath;
  QString workDir;
};

// The core's log tells which hosts were visited: its folder is the user's alone and the file
// is made owner-only, never through a link, before the core opens it by name.
bool prepareCoreLog(const QString& logPath, std::string* why) {
  const std::string folder = QDir::toNativeSeparators(QFileInfo(logPath).absolutePath()).toStdString();
  if (!platform::prepareOwnFolder(folder, why)) {
    return false;
  }
  const int fd = platform::openOwnFile(QDir::toNativeSeparators(logPath).toStdString(),
                                       platform::OwnFileMode::append, why);
  if (fd < 0) {
    return false;
  }
  QFile file;
  file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
  return true;
}

QString workerFailureText(const QString& what, const char* step) {
  // No portable stack trace exists here; the second line names the worker step that failed.
  return what + QStringLiteral("\n#0 clashWorkerEntry (") + QLatin1String(step) + QLatin1Char(')');
}

void clashWorkerEntry(const ClashStartArgs& args) {
  args.reply->workerUp(args.run, args.gate);
  if (args.gate->wait() != detail::WorkerGate::State::go) {
    return;  // superseded before it reached the core
  }
  ClashRunOutcome outcome;
  const char* step = "bind";
  try {
    VodedovavFfi ffi = args.binder();
    step = "run";
    struct InCore {
      std::atomic<bool>& flag;
      explicit InCore(std::atomic<bool>& f) : flag(f) { flag = true; }
      ~InCore() { flag = false; }
    } inCore(args.gate->inCore);
    outcome.result = ffi.startBlocking(args.config, args.workDir, args.logPath);
  } catch (const std::exception&) {
    outcome.error = workerFailureText(describeException(std::current_exception()), step);
  } catch (...) {
    outcome.error = workerFailureText(QStringLiteral("unknown failure"), step);
  }
  args.reply->outcome(args.run, std::move(outcome));
}

}  // namespace

ClashFfiRunner::ClashFfiRunner(Binder binder, std::chrono::milliseconds stopWait, Spawner spawner,
                               QObject* parent)
    : QObject(parent),
      binder_(binder ? std::move(binder) : Binder([] { return VodedovavFfi::load(); })),
      stopWait_(stopWait),
      spawner_(spawner ? std::move(spawner)
                       : Spawner([](std::function<void()> body) { std::thread(std::move(body)).detach(); })),
      postbox_(std::make_shared<detail::RunnerPostbox>()) {
  postbox_->runner = this;
}

ClashFfiRunner::~ClashFfiRunner() {
  {
    std::lock_guard<std::mutex> lock(postbox_->mutex);
    postbox_->runner = nullptr;
  }
  // Workers still at their gate end there; a worker inside the core cannot be reached.
  for (auto& weak : gates_) {
    if (auto gate = weak.lock()) {
      gate->set(detail::WorkerGate::State::abort);
    }
  }
}

std::shared_ptr<Completion<ClashRunOutcome>> ClashFfiRunner::start(const QString& config,
                                                                   const QString& workDir,
                                                                   const QString& logPath) {
  if (worker_) {
    throw ClashStateError(kAlreadyRunning);
  }
  const int run = ++runNumber_;
  auto completion = Completion<ClashRunOutcome>::create();
  completion_ = completion;
  channelRun_ = run;
  if (std::string why; !prepareCoreLog(logPath, &why)) {
    completion->complete(ClashRunOutcome{
        std::nullopt, QStringLiteral("the core's log cannot be prepared: ") + QString::fromStdString(why)});
    cleanup(run);
    return completion;
  }

  ClashStartArgs args{postbox_, std::make_shared<detail::WorkerGate>(), run, binder_, config, logPath,
                      workDir};
  std::erase_if(gates_, [](const auto& weak) { return weak.expired(); });
  gates_.push_back(args.gate);
  pending_ = args.gate;
  try {
    spawner_([args] { clashWorkerEntry(args); });
  } catch (const std::exception&) {
    completion->complete(ClashRunOutcome{std::nullopt, QStringLiteral("isolate spawn failed: ") +
                                                           describeException(std::current_exception())});
    cleanup(run);
  }
  return completion;
}

void ClashFfiRunner::onWorkerUp(int run, const std::shared_ptr<detail::WorkerGate>& gate) {
  if (run != runNumber_ || !channelRun_ || *channelRun_ != run) {
    gate->set(detail::WorkerGate::State::abort);  // superseded by a newer start, or stopped
    return;
  }
  pending_.reset();
  worker_ = gate;
  gate->set(detail::WorkerGate::State::go);
}

void ClashFfiRunner::onOutcome(int run, ClashRunOutcome outcome) {
  // Only an open reply channel delivers; a forgotten run's late outcome is dropped.
  if (!channelRun_ || *channelRun_ != run) {
    return;
  }
  auto completion = completion_;
  cleanup(run);
  if (completion) {
    completion->complete(std::move(outcome));
  }
}

void ClashFfiRunner::cleanup(int run) {
  if (run != runNumber_) {
    return;
  }
  channelRun_.reset();
  worker_.reset();
  pending_.reset();
  completion_.reset();
}

bool ClashFfiRunner::needsStop() const {
  if (worker_ || channelRun_) {
    return true;
  }
  for (const auto& gate : forgotten_) {
    if (gate->inCore) {
      return true;
    }
  }
  return false;
}

QCoro::Task<int32_t> ClashFfiRunner::stop(std::function<int32_t()> shutdown) {
  QPointer<ClashFfiRunner> self(this);
  if (!worker_ && channelRun_) {
    // Still coming up: its gate is opened only here on the main thread, so closing it now
    // keeps the worker out of the core.
    if (pending_) {
      pending_->set(detail::WorkerGate::State::abort);
    }
    cleanup(*channelRun_);
  }
  std::erase_if(forgotten_, [](const auto& gate) { return !gate->inCore; });
  if (!worker_ && forgotten_.empty()) {
    co_return 0;
  }
  const int noted = runNumber_;
  const int32_t result = shutdown();
  if (auto completion = completion_; completion && worker_) {
    // A core still on its way into clash_start misses a shutdown; it is asked again while
    // the wait lasts.
    const auto deadline = std::chrono::steady_clock::now() + stopWait_;
    bool inTime = false;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) {
        break;
      }
      auto wait = completion->waitFor(std::min(left, kShutdownRepeat));
      inTime = co_await std::move(wait);
      if (!self) {
        co_return result;
      }
      if (inTime || runNumber_ != noted || !worker_) {
        break;
      }
      shutdown();
    }
    if (!inTime && runNumber_ == noted && worker_) {
      // The worker stays blocked in the core; forgetting it is all that can be done now. The
      // next stop (before any new in-process start) reaches it again.
      forgotten_.push_back(worker_);
      cleanup(noted);
    }
  } else {
    // Only forgotten runs: they had the shutdown again; give them the same wait to leave.
    const auto deadline = std::chrono::steady_clock::now() + stopWait_;
    while (std::chrono::steady_clock::now() < deadline) {
      std::erase_if(forgotten_, [](const auto& gate) { return !gate->inCore; });
      if (forgotten_.empty()) {
        break;
      }
      co_await QCoro::sleepFor(std::chrono::milliseconds(20));
      if (!self) {
        co_return result;
      }
    }
  }
  co_return result;
}

}  // namespace veltra
