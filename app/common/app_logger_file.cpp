// The log's file: opened only when it is the user's own, lines stamped and gathered into few
// writes, and the rotation into one backup that no failed step can lose.

#include "common/app_logger_state.h"

#include "veltra/platform/own_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

namespace veltra::app_log {

namespace {

// The writer gathers lines into one write of at most about this much.
constexpr int kPendingBytes = 64 * 1024;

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

}  // namespace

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

void writePendingLocked(LoggerState& s) {
  if (!s.pending.isEmpty()) {
    writeLocked(s, s.pending);
    s.pending.clear();
  }
}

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

void writeNowLocked(LoggerState& s, const Entry& entry) {
  addEntryLocked(s, entry, s.clock);
  writePendingLocked(s);
}

}  // namespace veltra::app_log

namespace veltra {

void AppLogger::setFileOpsForTesting(FileOps ops) {
  std::lock_guard lock(app_log::state().fileMutex);
  app_log::fileOps() = std::move(ops);
}

QString AppLogger::_formatLine(AppLogLevel level, const QString& text,
                               std::chrono::system_clock::time_point when) {
  QByteArray line;
  app_log::StampCache cache;
  app_log::appendLine(line, level, text, when, cache);
  return QString::fromUtf8(line);
}

}  // namespace veltra
