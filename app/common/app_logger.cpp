#include "common/app_logger.h"

#include "common/runtime_paths.h"
#include "veltra/platform/own_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>

namespace veltra {

namespace {

const char* levelName(AppLogLevel level) {
  switch (level) {
    case AppLogLevel::debug:
      return "debug";
    case AppLogLevel::info:
      return "info";
    case AppLogLevel::warn:
      return "warn";
    case AppLogLevel::error:
      return "error";
  }
  return "info";
}

const char* moduleName(LogModule module) {
  switch (module) {
    case LogModule::general:
      return "general";
    case LogModule::vpn:
      return "vpn";
    case LogModule::http:
      return "http";
    case LogModule::ui:
      return "ui";
    case LogModule::core:
      return "core";
    case LogModule::proxy:
      return "proxy";
    case LogModule::traffic:
      return "traffic";
  }
  return "general";
}

// One call's line until the writer takes it: redacted, stamped and encoded there, so a call pays
// only for the queue.
struct Entry {
  AppLogLevel level;
  std::chrono::system_clock::time_point when;
  QString text;
};
// What a line adds to the queue's bound besides its text: the stamp and the level.
constexpr std::int64_t kLineOverhead = 40;
// The writer gathers lines into one write of at most about this much.
constexpr int kPendingBytes = 64 * 1024;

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
  bool installed = false;
  // Read by the capture without the lock: a warning from the file layer may come while it is held.
  std::atomic<QtMessageHandler> previousHandler{nullptr};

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
LoggerState& state() {
  static LoggerState* s = new LoggerState;
  return *s;
}

// Set while a capture forwards output that it has already logged, and while the logger itself
// runs (so a warning raised by the file layer cannot re-enter it).
thread_local bool t_noCapture = false;
thread_local bool t_inLogger = false;

struct FlagScope {
  explicit FlagScope(bool& f) : flag(f), saved(f) { flag = true; }
  ~FlagScope() { flag = saved; }
  bool& flag;
  bool saved;
};

// A link or another user's file at the log's name is refused: lines never go into a file that
// someone else put there. The log is the user's alone.
std::unique_ptr<QFile> openWriter(const QString& path, bool truncate) {
  const int fd = platform::openOwnFile(
      QDir::toNativeSeparators(path).toStdString(),
      truncate ? platform::OwnFileMode::truncate : platform::OwnFileMode::append, nullptr);
  if (fd < 0) {
    return nullptr;
  }
  auto file = std::make_unique<QFile>();
  QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
  if (!truncate) mode |= QIODevice::Append;
  if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
    return nullptr;
  }
  return file;
}

// The file operations of a rotation; tests make single steps fail.
AppLogger::FileOps& fileOps() {
  static AppLogger::FileOps ops;
  return ops;
}
bool renameFile(const QString& from, const QString& to) {
  return fileOps().rename ? fileOps().rename(from, to) : QFile::rename(from, to);
}
bool removeFile(const QString& path) {
  return fileOps().remove ? fileOps().remove(path) : QFile::remove(path);
}
bool copyFile(const QString& from, const QString& to) {
  return fileOps().copy ? fileOps().copy(from, to) : QFile::copy(from, to);
}
std::unique_ptr<QFile> openFile(const QString& path, bool truncate) {
  return fileOps().open ? fileOps().open(path, truncate) : openWriter(path, truncate);
}
std::int64_t sizeOf(const QString& path) {
  const QFileInfo info(path);
  return info.exists() ? info.size() : 0;
}

// Moves app.log to app.log.1 without a moment in which a failure loses either file: the log
// first goes to a staged name (a copy when another process holds it open), the old backup
// gives way only then. Called with the file lock held; false when the log could not be rotated.
bool rotateLocked(LoggerState& s) {
  if (s.writer) {
    s.writer->flush();
    s.writer->close();
    s.writer.reset();
  }
  const QString backup = s.filePath + QStringLiteral(".1");
  const QString staged = s.filePath + QStringLiteral(".1.new");
  const auto reopen = [&s] {
    s.writer = openFile(s.filePath, false);
    s.byteCount = sizeOf(s.filePath);
  };
  if (QFile::exists(staged)) removeFile(staged);  // left by an interrupted rotation
  bool copied = false;
  if (!renameFile(s.filePath, staged)) {
    copied = copyFile(s.filePath, staged);
    if (!copied) {
      removeFile(staged);
      reopen();
      return false;
    }
  }
  // Puts the staged log back where it was (or drops the staged copy) after a failed step.
  const auto undo = [&] {
    if (copied) {
      removeFile(staged);
    } else if (!renameFile(staged, s.filePath)) {
      return;  // the earlier log stays under the staged name; nothing is lost
    }
    reopen();
  };
  if (QFile::exists(backup) && !removeFile(backup)) {
    undo();
    return false;
  }
  if (!renameFile(staged, backup)) {
    undo();
    return false;
  }
  // Truncates the log in place when it was copied, starts a new one when it was moved. When
  // that fails the count follows the file as it is, so the next line does not rotate again
  // over the backup just made unless the file really is full.
  s.writer = openFile(s.filePath, true);
  s.byteCount = s.writer ? 0 : sizeOf(s.filePath);
  return true;
}

// Called with the file lock held. Makes room for n bytes; false when the line must be dropped to
// keep the bound (the log is full and could not be rotated).
bool makeRoomLocked(LoggerState& s, std::int64_t n) {
  if (s.byteCount + n <= AppLogger::kMaxBytes) {
    return true;
  }
  // After a failed rotation, try again only every so many lines: each try may copy the file.
  if (s.dropped > 0 && s.dropped % 100 != 0) {
    ++s.dropped;
    return false;
  }
  if (!rotateLocked(s)) {
    ++s.dropped;
    return false;
  }
  return true;
}

void writeLocked(LoggerState& s, const QByteArray& bytes) {
  if (!s.writer) {
    // A failed rotation or reopen: try to carry on in the current file.
    s.writer = openFile(s.filePath, false);
    if (!s.writer) {
      return;
    }
    s.byteCount = sizeOf(s.filePath);
  }
  const auto n = static_cast<std::int64_t>(bytes.size());
  const qint64 done = fileOps().write ? fileOps().write(*s.writer, bytes) : s.writer->write(bytes);
  if (done == n) {
    s.byteCount += n;
  }
}

// Writes one stamped line to the file, rotating first when needed. Called with the file lock held.
void writeLineLocked(LoggerState& s, const QByteArray& bytes,
                     const std::function<std::chrono::system_clock::time_point()>& clock) {
  if (!makeRoomLocked(s, static_cast<std::int64_t>(bytes.size()))) {
    return;
  }
  if (s.dropped > 0) {
    const auto dropped = s.dropped;
    s.dropped = 0;
    const auto now = clock ? clock() : std::chrono::system_clock::now();
    writeLocked(s,
                AppLogger::_formatLine(
                    AppLogLevel::warn,
                    QStringLiteral("%1 log line(s) dropped: the log could not be rotated").arg(dropped), now)
                    .toUtf8());
  }
  writeLocked(s, bytes);
}

// Appends "[time] LEVEL text\n" in UTF-8.
void appendLine(QByteArray& out, AppLogLevel level, const QString& text,
                std::chrono::system_clock::time_point when, StampCache& cache) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  if (secs != cache.second) {
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    cache.length =
        std::snprintf(cache.text, sizeof cache.text, "[%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.length = std::clamp(cache.length, 0, static_cast<int>(sizeof cache.text) - 1);
    cache.second = secs;
  }
  out.append(cache.text, cache.length);
  const auto three = [&out](long long v) {
    const char digits[3] = {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                            static_cast<char>('0' + v % 10)};
    out.append(digits, 3);
  };
  three(frac / 1000);
  if (frac % 1000 != 0) three(frac % 1000);
  out.append("] ", 2);
  switch (level) {
    case AppLogLevel::debug:
      out.append("DEBUG ", 6);
      break;
    case AppLogLevel::info:
      out.append("INFO ", 5);
      break;
    case AppLogLevel::warn:
      out.append("WARN ", 5);
      break;
    case AppLogLevel::error:
      out.append("ERROR ", 6);
      break;
  }
  out.append(text.toUtf8());
  out.append('\n');
}

void writePendingLocked(LoggerState& s) {
  if (!s.pending.isEmpty()) {
    writeLocked(s, s.pending);
    s.pending.clear();
  }
}

// Redacts, stamps and writes one call's line; lines that fit before the bound are gathered into
// one write. Called with the file lock held; writePendingLocked ends a run of them.
void addEntryLocked(LoggerState& s, const Entry& entry,
                    const std::function<std::chrono::system_clock::time_point()>& clock) {
  s.line.clear();
  appendLine(s.line, entry.level, AppLogger::redact(entry.text), entry.when, s.stamps);
  const auto n = static_cast<std::int64_t>(s.line.size());
  if (s.dropped == 0 && s.writer && s.byteCount + s.pending.size() + n <= AppLogger::kMaxBytes) {
    s.pending.append(s.line);
    if (s.pending.size() >= kPendingBytes) writePendingLocked(s);
    return;
  }
  // A rotation (or a failed one) comes first.
  writePendingLocked(s);
  writeLineLocked(s, s.line, clock);
}

// Called with both locks held.
void writeNowLocked(LoggerState& s, const Entry& entry) {
  addEntryLocked(s, entry, s.clock);
  writePendingLocked(s);
}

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

void qtMessageCapture(QtMsgType type, const QMessageLogContext& context, const QString& original) {
  // Qt's own lines quote what they were given (a link it could not open, a request): the console
  // gets them redacted as well.
  const QString message = AppLogger::redact(original);
  if (!message.isEmpty() && !t_noCapture) {
    AppLogger::_persist(AppLogLevel::info, message);
  }
  const QtMessageHandler previous = state().previousHandler.load();
  FlagScope mark(t_noCapture);
  if (previous != nullptr) {
    previous(type, context, message);
  }
}

// Forwards everything to the original buffer and logs each complete, non-empty line.
class PrintCaptureBuffer : public std::streambuf {
 public:
  explicit PrintCaptureBuffer(std::streambuf* original) : original_(original) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
      return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    take(&c, 1);
    return original_->sputc(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize count) override {
    take(s, count);
    return original_->sputn(s, count);
  }

  int sync() override { return original_->pubsync(); }

 private:
  void take(const char* s, std::streamsize count) {
    std::lock_guard lock(mutex_);
    for (std::streamsize i = 0; i < count; ++i) {
      if (s[i] == '\n') {
        if (!line_.empty() && !t_noCapture) {
          AppLogger::_persist(AppLogLevel::info, QString::fromStdString(line_));
        }
        line_.clear();
      } else {
        line_.push_back(s[i]);
      }
    }
  }

  std::streambuf* original_;
  std::mutex mutex_;
  std::string line_;
};

}  // namespace

QString toString(AppLogLevel level) {
  return QStringLiteral("AppLogLevel.") + QLatin1String(levelName(level));
}

QString toString(LogModule module) {
  return QStringLiteral("LogModule.") + QLatin1String(moduleName(module));
}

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

void AppLogger::install() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.installed) {
      return;
    }
    s.installed = true;
  }
  s.previousHandler.store(qInstallMessageHandler(qtMessageCapture));
}

void AppLogger::capturePrintOutput() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives for the process: std::cout may be used until the very end.
    static PrintCaptureBuffer* buffer = new PrintCaptureBuffer(std::cout.rdbuf());
    std::cout.rdbuf(buffer);
  });
}

void AppLogger::zonePrintHandler(const QString& line,
                                 const std::function<void(const QString&)>& parentPrint) {
  if (!line.isEmpty() && !t_noCapture) {
    _persist(AppLogLevel::info, line);
  }
  FlagScope mark(t_noCapture);
  if (parentPrint) {
    parentPrint(line);
  }
}

void AppLogger::info(const QString& message) { _persist(AppLogLevel::info, message); }

void AppLogger::warn(const QString& message) { _persist(AppLogLevel::warn, message); }

void AppLogger::error(const QString& message, const OptText& error, const OptText& stackTrace) {
  _persist(AppLogLevel::error, formatErrorLine(message, error, stackTrace));
}

void AppLogger::logModule(LogModule module, AppLogLevel level, const QString& message) {
  _persist(level, formatModuleLine(module, message));
}

void AppLogger::logModuleError(LogModule module, const QString& message, const OptText& error,
                               const OptText& stackTrace) {
  _persist(AppLogLevel::error, formatModuleLine(module, formatErrorLine(message, error, stackTrace)));
}

QString AppLogger::formatModuleLine(LogModule module, const QString& message) {
  return QStringLiteral("[") + QString::fromLatin1(moduleName(module)).toUpper() + QStringLiteral("] ") +
         message;
}

QString AppLogger::formatErrorLine(const QString& message, const OptText& error, const OptText& stackTrace) {
  QString out = message;
  if (error) {
    out += QStringLiteral(": ") + *error;
  }
  if (stackTrace) {
    out += QLatin1Char('\n') + *stackTrace;
  }
  return out;
}

void AppLogger::vpn(const QString& message, AppLogLevel level) { logModule(LogModule::vpn, level, message); }
void AppLogger::vpnError(const QString& message, const OptText& error, const OptText& stackTrace) {
  logModuleError(LogModule::vpn, message, error, stackTrace);
}
void AppLogger::http(const QString& message, AppLogLevel level) {
  logModule(LogModule::http, level, message);
}
void AppLogger::httpError(const QString& message, const OptText& error, const OptText& stackTrace) {
  logModuleError(LogModule::http, message, error, stackTrace);
}
void AppLogger::ui(const QString& message, AppLogLevel level) { logModule(LogModule::ui, level, message); }
void AppLogger::core(const QString& message, AppLogLevel level) {
  logModule(LogModule::core, level, message);
}
void AppLogger::coreError(const QString& message, const OptText& error, const OptText& stackTrace) {
  logModuleError(LogModule::core, message, error, stackTrace);
}
void AppLogger::proxy(const QString& message) { logModule(LogModule::proxy, AppLogLevel::info, message); }
void AppLogger::proxyError(const QString& message, const OptText& error, const OptText& stackTrace) {
  logModuleError(LogModule::proxy, message, error, stackTrace);
}
void AppLogger::traffic(const QString& message, AppLogLevel level) {
  logModule(LogModule::traffic, level, message);
}
void AppLogger::trafficError(const QString& message, const OptText& error, const OptText& stackTrace) {
  logModuleError(LogModule::traffic, message, error, stackTrace);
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

void AppLogger::fatal(const QString& message, const OptText& error, const OptText& stackTrace) {
  AppLogger::error(message, error, stackTrace);
  flush(kCrashFlushLimit);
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

void AppLogger::setFileOpsForTesting(FileOps ops) {
  std::lock_guard lock(state().fileMutex);
  fileOps() = std::move(ops);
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

QString AppLogger::_formatLine(AppLogLevel level, const QString& text,
                               std::chrono::system_clock::time_point when) {
  QByteArray line;
  StampCache cache;
  appendLine(line, level, text, when, cache);
  return QString::fromUtf8(line);
}

}  // namespace veltra
