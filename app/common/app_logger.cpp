#include "common/app_logger.h"

#include "common/runtime_paths.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>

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

struct LoggerState {
  std::mutex mutex;
  AppLogLevel level = AppLogLevel::info;
  QString folder;
  QString filePath;
  std::unique_ptr<QFile> writer;
  bool open = false;
  std::int64_t byteCount = 0;
  std::int64_t dropped = 0;  // lines left out since a rotation failed
  std::function<std::chrono::system_clock::time_point()> clock;
  bool installed = false;
  QtMessageHandler previousHandler = nullptr;
};

LoggerState& state() {
  static LoggerState s;
  return s;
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

std::unique_ptr<QFile> openWriter(const QString& path, bool truncate) {
  auto file = std::make_unique<QFile>(path);
  const auto mode =
      QIODevice::WriteOnly | (truncate ? QIODevice::Truncate : QIODevice::Append) | QIODevice::Unbuffered;
  if (!file->open(mode)) {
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
bool removeFile(const QString& path) { return fileOps().remove ? fileOps().remove(path) : QFile::remove(path); }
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
// gives way only then. Called with the lock held; false when the log could not be rotated.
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

// Called with the lock held. Makes room for n bytes; false when the line must be dropped to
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
  if (s.writer->write(bytes) == n) {
    s.byteCount += n;
  }
}

void persistLocked(LoggerState& s, AppLogLevel level, const QString& text) {
  if (!s.open) {
    return;
  }
  if (static_cast<int>(level) < static_cast<int>(s.level)) {
    return;
  }
  const auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
  const QByteArray bytes = AppLogger::_formatLine(level, text, now).toUtf8();
  if (!makeRoomLocked(s, static_cast<std::int64_t>(bytes.size()))) {
    return;
  }
  if (s.dropped > 0) {
    const auto dropped = s.dropped;
    s.dropped = 0;
    writeLocked(s, AppLogger::_formatLine(AppLogLevel::warn,
                                          QStringLiteral("%1 log line(s) dropped: the log could not be rotated")
                                              .arg(dropped),
                                          now)
                       .toUtf8());
  }
  writeLocked(s, bytes);
}

void qtMessageCapture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (!message.isEmpty() && !t_noCapture) {
    AppLogger::_persist(AppLogLevel::info, message);
  }
  QtMessageHandler previous;
  {
    std::lock_guard lock(state().mutex);
    previous = state().previousHandler;
  }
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

QString twoDigits(int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); }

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
    s.byteCount = QFileInfo(path).exists() ? QFile(path).size() : 0;
    s.writer = std::move(writer);
    s.open = true;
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
  QtMessageHandler previous = qInstallMessageHandler(qtMessageCapture);
  std::lock_guard lock(s.mutex);
  s.previousHandler = previous;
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

QString AppLogger::currentFilePath() {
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
  std::lock_guard lock(state().mutex);
  fileOps() = std::move(ops);
}

void AppLogger::resetForTesting() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.writer.reset();
  s.open = false;
  s.folder.clear();
  s.filePath.clear();
  s.byteCount = 0;
  s.dropped = 0;
  s.level = AppLogLevel::info;
  s.clock = nullptr;
  fileOps() = AppLogger::FileOps();
}

void AppLogger::_persist(AppLogLevel level, const QString& text) {
  if (t_inLogger) {
    return;
  }
  FlagScope guard(t_inLogger);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  persistLocked(s, level, text);
}

QString AppLogger::_formatLine(AppLogLevel level, const QString& text,
                               std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  QString stamp = QString::number(tm.tm_year + 1900).rightJustified(4, QLatin1Char('0')) + QLatin1Char('-') +
                  twoDigits(tm.tm_mon + 1) + QLatin1Char('-') + twoDigits(tm.tm_mday) + QLatin1Char('T') +
                  twoDigits(tm.tm_hour) + QLatin1Char(':') + twoDigits(tm.tm_min) + QLatin1Char(':') +
                  twoDigits(tm.tm_sec) + QLatin1Char('.') +
                  QString::number(frac / 1000).rightJustified(3, QLatin1Char('0'));
  if (frac % 1000 != 0) {
    stamp += QString::number(frac % 1000).rightJustified(3, QLatin1Char('0'));
  }
  return QStringLiteral("[") + stamp + QStringLiteral("] ") +
         QString::fromLatin1(levelName(level)).toUpper() + QLatin1Char(' ') + text + QLatin1Char('\n');
}

}  // namespace veltra
