// The log's queue and its writer thread: a call stamps its line and queues it, the thread writes
// the queue in batches; opening the log, flushing, the end at exit and the test hooks.

#include "common/app_logger_state.h"

#include "common/runtime_paths.h"

#include <QDir>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace veltra::app_log {

LoggerState& state() {
  static LoggerState* s = new LoggerState;
  return *s;
}

namespace {

// Set while the logger itself runs, so a warning raised by the file layer cannot re-enter it.
thread_local bool t_inLogger = false;

void writerLoop(LoggerState& s) {
  t_inLogger = true;  // the file layer's own warnings must not queue lines behind themselves
  std::unique_lock lock(s.mutex);
  std::deque<Entry> batch;
  for (;;) {
    if (!s.stopping && s.queue.empty()) {
      s.writerIdle = true;
      s.wake.wait(lock, [&s] { return s.stopping || !s.queue.empty(); });
      s.writerIdle = false;
    }
    if (s.queue.empty()) {
      s.writerRunning = false;  // asked to stop, and everything is written
      s.progress.notify_all();
      return;
    }
    batch.swap(s.queue);
    s.queuedBytes = 0;
    s.stalled = false;
    const auto clock = s.clock;
    s.progress.notify_all();
    lock.unlock();
    {
      std::lock_guard file(s.fileMutex);
      for (const Entry& entry : batch) addEntryLocked(s, entry, clock);
      writePendingLocked(s);
    }
    const auto done = batch.size();
    batch.clear();
    lock.lock();
    s.writtenCount += done;
    s.progress.notify_all();
  }
}

// Called with the lock held: queues the line, or drops and counts it when the queue stays full.
void enqueueLocked(LoggerState& s, std::unique_lock<std::mutex>& lock, Entry entry) {
  const auto n = static_cast<std::int64_t>(entry.text.size()) + kLineOverhead;
  const auto fits = [&s, n] {
    return s.queue.empty() || (s.queue.size() < s.limits.maxLines && s.queuedBytes + n <= s.limits.maxBytes);
  };
  if (!fits()) {
    if (!s.stalled && s.limits.maxWait.count() > 0) {
      if (s.limits.onWait) {
        s.limits.onWait();
      }
      if (!s.progress.wait_for(lock, s.limits.maxWait, [&] { return fits() || !s.threaded; })) {
        s.stalled = true;
      }
    }
    if (!s.threaded) {
      // The writer ended while this caller waited: write here.
      std::lock_guard file(s.fileMutex);
      writeNowLocked(s, entry);
      return;
    }
    if (!fits()) {
      ++s.queueDropped;
      return;
    }
  }
  if (s.queueDropped > 0) {
    Entry note{AppLogLevel::warn, entry.when,
               QStringLiteral("%1 log line(s) dropped: the log queue was full").arg(s.queueDropped)};
    s.queueDropped = 0;
    s.queuedBytes += static_cast<std::int64_t>(note.text.size()) + kLineOverhead;
    s.queue.push_back(std::move(note));
    ++s.queuedCount;
  }
  s.queuedBytes += n;
  s.queue.push_back(std::move(entry));
  ++s.queuedCount;
  // One wake per sleep of the writer: the lines that come while it works go in its next batch.
  if (s.writerIdle) {
    s.writerIdle = false;
    s.wake.notify_one();
  }
}

void persist(LoggerState& s, AppLogLevel level, const QString& text) {
  std::unique_lock lock(s.mutex);
  if (!s.open) {
    return;
  }
  if (static_cast<int>(level) < static_cast<int>(s.level)) {
    return;
  }
  // Stamped and queued under the lock, so the file's order is the order of the calls.
  Entry entry{level, s.clock ? s.clock() : std::chrono::system_clock::now(), text};
  if (!s.threaded) {
    std::lock_guard file(s.fileMutex);
    writeNowLocked(s, entry);
    return;
  }
  enqueueLocked(s, lock, std::move(entry));
}

// Ends the writer thread after it has written the queue. Not on the writer thread. With a limit,
// a writer still busy when it passes is left to run (the process is ending) and lines logged
// from then on are written on the caller's thread.
void stopWriter(LoggerState& s, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  std::unique_lock lock(s.mutex);
  if (!s.threaded || s.stopping) {
    return;
  }
  s.stopping = true;
  s.wake.notify_all();
  const bool ended = !limit || s.progress.wait_for(lock, *limit, [&s] { return !s.writerRunning; });
  lock.unlock();
  if (ended) {
    s.writerThread.join();
  } else {
    s.writerThread.detach();
  }
  lock.lock();
  s.threaded = false;
  s.stopping = false;
  s.progress.notify_all();
}

}  // namespace

}  // namespace veltra::app_log

namespace veltra {

using namespace app_log;

void AppLogger::init() { initAt(ClashCoreConst::logPath()); }

void AppLogger::initAt(const QString& logFolder) {
  auto& s = state();
  stopWriter(s);
  {
    std::lock_guard lock(s.mutex);
    s.level = AppLogLevel::info;
    if (!QDir().mkpath(logFolder)) {
      throw std::runtime_error("cannot create the log folder " + logFolder.toStdString());
    }
    const QString path = QDir(logFolder).filePath(QStringLiteral("app.log"));
    auto writer = openWriter(path, false);
    if (!writer) {
      throw std::runtime_error("cannot open the log file " + path.toStdString());
    }
    s.folder = logFolder;
    s.filePath = path;
    {
      std::lock_guard file(s.fileMutex);
      s.byteCount = writer->size();
      s.writer = std::move(writer);
    }
    s.open = true;
    try {
      s.writerRunning = true;
      s.writerThread = std::thread(writerLoop, std::ref(s));
      s.threaded = true;
    } catch (const std::system_error&) {
      s.writerRunning = false;
      s.threaded = false;  // no thread to be had: lines are written on the caller's thread
    }
    if (!s.atExitSet) {
      s.atExitSet = true;
      std::atexit([] { AppLogger::shutdown(); });
    }
  }
  info(QStringLiteral("app logger initialized"));
}

bool AppLogger::flush(std::optional<std::chrono::milliseconds> limit) {
  if (t_inLogger) {
    return true;
  }
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const auto target = s.queuedCount;
  const auto done = [&s, target] { return !s.threaded || s.writtenCount >= target; };
  if (limit) {
    return s.progress.wait_for(lock, *limit, done);
  }
  s.progress.wait(lock, done);
  return true;
}

void AppLogger::shutdown() {
  if (!t_inLogger) {
    stopWriter(state(), kExitFlushLimit);
  }
}

QString AppLogger::currentFilePath() {
  flush();
  std::lock_guard lock(state().mutex);
  return state().filePath;
}

bool AppLogger::isOpen() {
  std::lock_guard lock(state().mutex);
  return state().open;
}

void AppLogger::setClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(state().mutex);
  state().clock = std::move(clock);
}

void AppLogger::setQueueLimitsForTesting(QueueLimits limits) {
  std::lock_guard lock(state().mutex);
  state().limits = std::move(limits);
}

void AppLogger::resetForTesting() {
  auto& s = state();
  stopWriter(s);
  std::lock_guard lock(s.mutex);
  std::lock_guard file(s.fileMutex);
  s.writer.reset();
  s.open = false;
  s.folder.clear();
  s.filePath.clear();
  s.byteCount = 0;
  s.dropped = 0;
  s.pending.clear();
  s.stamps = StampCache();
  s.queue.clear();
  s.queuedBytes = 0;
  s.queueDropped = 0;
  s.stalled = false;
  s.limits = QueueLimits();
  s.level = AppLogLevel::info;
  s.clock = nullptr;
  fileOps() = AppLogger::FileOps();
}

void AppLogger::_persist(AppLogLevel level, const QString& text) {
  if (t_inLogger) {
    return;
  }
  FlagScope guard(t_inLogger);
  persist(state(), level, text);
}

}  // namespace veltra
