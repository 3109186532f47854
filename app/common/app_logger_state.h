#pragma once

// What the log's own sources share, and no other file includes: the state of the queue and of the
// file, and the file side's steps that the writer thread runs. The queue and the writer thread are
// app_logger_writer.cpp, the file with its line format and rotation app_logger_file.cpp.

#include "common/app_logger.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace veltra::app_log {

// One call's line until the writer takes it: redacted, stamped and encoded there, so a call pays
// only for the queue.
struct Entry {
  AppLogLevel level;
  std::chrono::system_clock::time_point when;
  QString text;
};
// What a line adds to the queue's bound besides its text: the stamp and the level.
constexpr std::int64_t kLineOverhead = 40;

// The stamp up to the seconds, made again only when the second changes.
struct StampCache {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  char text[40] = {};
  int length = 0;
};

struct LoggerState {
  std::mutex mutex;                  // everything below but the file side
  std::condition_variable wake;      // the writer: lines queued, or a stop asked
  std::condition_variable progress;  // callers: room made, lines written, writer ended
  AppLogLevel level = AppLogLevel::info;
  QString folder;
  QString filePath;
  bool open = false;
  std::function<std::chrono::system_clock::time_point()> clock;

  std::deque<Entry> queue;
  std::int64_t queuedBytes = 0;
  std::uint64_t queuedCount = 0;   // lines put in the queue so far
  std::uint64_t writtenCount = 0;  // of them, lines the writer is done with
  std::int64_t queueDropped = 0;   // lines left out since the queue was last full
  bool stalled = false;            // a caller waited in vain; the next ones do not wait
  AppLogger::QueueLimits limits;
  std::thread writerThread;
  bool threaded = false;
  bool writerRunning = false;
  bool stopping = false;
  bool writerIdle = false;  // the writer waits for lines; the next one wakes it
  bool atExitSet = false;

  // The file side: used by the writer thread, or by the caller when no writer thread runs.
  std::mutex fileMutex;
  std::unique_ptr<QFile> writer;
  std::int64_t byteCount = 0;
  std::int64_t dropped = 0;  // lines left out since a rotation failed
  QByteArray pending;        // lines for the next write
  QByteArray line;           // the line being made
  StampCache stamps;
};

// Never destroyed: lines logged by static destructors late at exit are still written.
LoggerState& state();

// Sets a flag for a scope and puts its earlier value back.
struct FlagScope {
  explicit FlagScope(bool& f) : flag(f), saved(f) { flag = true; }
  ~FlagScope() { flag = saved; }
  bool& flag;
  bool saved;
};

// The file side (app_logger_file.cpp).
std::unique_ptr<QFile> openWriter(const QString& path, bool truncate);
// The file operations of a rotation; tests make single steps fail.
AppLogger::FileOps& fileOps();
// Redacts, stamps and writes one call's line; lines that fit before the bound are gathered into
// one write. Called with the file lock held; writePendingLocked ends a run of them.
void addEntryLocked(LoggerState& s, const Entry& entry,
                    const std::function<std::chrono::system_clock::time_point()>& clock);
void writePendingLocked(LoggerState& s);
// One line written at once, on the caller's thread. Called with both locks held.
void writeNowLocked(LoggerState& s, const Entry& entry);

}  // namespace veltra::app_log
