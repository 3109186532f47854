#pragma once

// The application log: "app.log" in the runtime folder's "log" folder, one line per message,
// rotated into one backup "app.log.1" before it would grow past 20 MiB. Safe to call from any thread.
// Token values are redacted in every line, Qt's own messages included.
// A call never waits for the disk: the text is stamped and queued, and a writer thread redacts,
// formats and appends it (in the order of the calls, several lines to a write). The queue is bounded; when it
// is full the caller waits for room, at most QueueLimits::maxWait, and when the writer stays stuck past that,
// lines are dropped and counted (a warning with the count is written before the next line that gets through)
// until it moves again.

#include <QFile>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace veltra {

enum class AppLogLevel { debug, info, warn, error };

// The first value is not used by any module entry.
enum class LogModule { general, vpn, http, ui, core, proxy, traffic };

// "AppLogLevel.info", "LogModule.http".
QString toString(AppLogLevel level);
QString toString(LogModule module);

class AppLogger {
 public:
  using OptText = std::optional<QString>;
  static constexpr std::int64_t kMaxBytes = 20971520;

  // Opens ClashCoreConst::logPath()/app.log for appending and writes "app logger initialized".
  // Throws std::runtime_error when the folder cannot be created or the file cannot be opened.
  static void init();
  // The same with an explicit log folder.
  static void initAt(const QString& logFolder);

  // Captures Qt's debug output (qInstallMessageHandler): non-empty messages go to the log at
  // info and are then passed to the previous handler. Only the first call has an effect.
  static void install();
  // Captures std::cout: each non-empty line is written to the log at info and still printed.
  // Only the first call has an effect.
  static void capturePrintOutput();
  // The print hook of a guarded scope: logs a non-empty line at info unless the output is
  // already being forwarded by a capture, then hands the line to parentPrint unchanged.
  static void zonePrintHandler(const QString& line, const std::function<void(const QString&)>& parentPrint);

  static void info(const QString& message);
  static void warn(const QString& message);
  static void error(const QString& message, const OptText& error = std::nullopt,
                    const OptText& stackTrace = std::nullopt);

  static void logModule(LogModule module, AppLogLevel level, const QString& message);
  static void logModuleError(LogModule module, const QString& message, const OptText& error = std::nullopt,
                             const OptText& stackTrace = std::nullopt);

  // "[" MODULE "] " message
  static QString formatModuleLine(LogModule module, const QString& message);
  // message, then ": " error when given, then a line feed and the trace when given.
  static QString formatErrorLine(const QString& message, const OptText& error, const OptText& stackTrace);

  static void vpn(const QString& message, AppLogLevel level = AppLogLevel::info);
  static void vpnError(const QString& message, const OptText& error = std::nullopt,
                       const OptText& stackTrace = std::nullopt);
  static void http(const QString& message, AppLogLevel level = AppLogLevel::info);
  static void httpError(const QString& message, const OptText& error = std::nullopt,
                        const OptText& stackTrace = std::nullopt);
  static void ui(const QString& message, AppLogLevel level = AppLogLevel::info);
  static void core(const QString& message, AppLogLevel level = AppLogLevel::info);
  static void coreError(const QString& message, const OptText& error = std::nullopt,
                        const OptText& stackTrace = std::nullopt);
  static void proxy(const QString& message);
  static void proxyError(const QString& message, const OptText& error = std::nullopt,
                         const OptText& stackTrace = std::nullopt);
  static void traffic(const QString& message, AppLogLevel level);
  static void trafficError(const QString& message, const OptText& error = std::nullopt,
                           const OptText& stackTrace = std::nullopt);

  // Waits until every line logged before the call is in the file, at most `limit` when given;
  // false when the limit passed first. Returns at once on the writer thread.
  static bool flush(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // An error entry for a crash report: the process ends right after, so this waits (at most
  // kCrashFlushLimit) until it and every line before it are in the file.
  static constexpr std::chrono::milliseconds kCrashFlushLimit{3000};
  static void fatal(const QString& message, const OptText& error = std::nullopt,
                    const OptText& stackTrace = std::nullopt);
  // Writes what is queued and ends the writer thread (also run at exit); lines logged later are
  // written on the caller's thread. Waits at most kExitFlushLimit for a stuck disk.
  static constexpr std::chrono::milliseconds kExitFlushLimit{10000};
  static void shutdown();

  // Path of the current file, once every line logged before the call is in it; empty before init.
  static QString currentFilePath();
  static bool isOpen();

  // Test hooks: a fixed clock for the time stamps, and closing the log again.
  static void setClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);
  // The file operations of a rotation (an empty one is the real one), so tests can fail a step.
  struct FileOps {
    std::function<bool(const QString& from, const QString& to)> rename;
    std::function<bool(const QString& path)> remove;
    std::function<bool(const QString& from, const QString& to)> copy;
    std::function<std::unique_ptr<QFile>(const QString& path, bool truncate)> open;
    // Appends one line; returns the bytes written (-1 on failure). Runs on the writer thread.
    std::function<qint64(QFile& file, const QByteArray& bytes)> write;
  };
  static void setFileOpsForTesting(FileOps ops);
  struct QueueLimits {
    std::size_t maxLines = 10000;
    std::int64_t maxBytes = 8 * 1024 * 1024;  // a longer line still goes in when the queue is empty
    std::chrono::milliseconds maxWait{1000};
    std::function<void()> onWait;  // called (with the logger's lock held) when a caller starts to wait
  };
  static void setQueueLimitsForTesting(QueueLimits limits);
  static void resetForTesting();

  // The text with the values of tokens, codes, secrets, keys and passwords replaced by "***":
  // name=value in addresses, forms and text (percent-encoded too), "name": "value" in JSON (also
  // escaped inside a text or percent-encoded), name: value in headers and YAML, <name>value</name>,
  // Bearer values, web tokens, the user part of addresses, proxy links, private keys, and path
  // segments after a naming one or that look random. Needless escapes of plain characters
  // (t%6Fken, \u0074oken) do not hide a name. Every line the log writes goes through it.
  static QString redact(const QString& text);
  // The path segments it masks (the disk copy of the core configuration masks the same): one
  // after a segment that names it ("sub", "link", "token", ...), and one that looks random
  // (long, or mixing upper and lower case with digits, or a long hexadecimal number).
  static bool namesNextSegment(QStringView segment);
  static bool looksLikeToken(QStringView segment);

  static void _persist(AppLogLevel level, const QString& text);
  // Formats one complete line (with its line feed) for the given time.
  static QString _formatLine(AppLogLevel level, const QString& text,
                             std::chrono::system_clock::time_point when);
};

}  // namespace veltra
