// The log's calls: the levels and modules, the forms of module and error lines, and the shortcuts
// of each module. Where the lines go: app_logger_writer.cpp and app_logger_file.cpp; what they
// hide: app_logger_redact.cpp; what is captured besides them: app_logger_capture.cpp.

#include "common/app_logger.h"

namespace veltra {

namespace {

// Maps a level to the lowercase word used after "AppLogLevel." in toString.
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
  // Reached only by a value outside the four enumerators, which is then named as info.
  return "info";
}

// Maps a module to its lowercase word, used both by toString and, upper-cased, by module lines.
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
  // Reached only by a value outside the enumerators, which is then named as general.
  return "general";
}

}  // namespace

QString toString(AppLogLevel level) {
  return QStringLiteral("AppLogLevel.") + QLatin1String(levelName(level));
}

QString toString(LogModule module) {
  return QStringLiteral("LogModule.") + QLatin1String(moduleName(module));
}

// Plain messages carry no module tag; the text is queued unchanged and redaction happens later on
// the writer.
void AppLogger::info(const QString& message) { _persist(AppLogLevel::info, message); }

void AppLogger::warn(const QString& message) { _persist(AppLogLevel::warn, message); }

void AppLogger::error(const QString& message, const OptText& error, const OptText& stackTrace) {
  _persist(AppLogLevel::error, formatErrorLine(message, error, stackTrace));
}

void AppLogger::logModule(LogModule module, AppLogLevel level, const QString& message) {
  _persist(level, formatModuleLine(module, message));
}

// The error text is built first and the tag added around it, so for vpn, "connect failed", error
// "timeout" the line is "[VPN] connect failed: timeout"; a stack trace follows after a line feed,
// so only the first line carries the tag.
void AppLogger::logModuleError(LogModule module, const QString& message, const OptText& error,
                               const OptText& stackTrace) {
  _persist(AppLogLevel::error, formatModuleLine(module, formatErrorLine(message, error, stackTrace)));
}

// The module word is upper-cased for the tag, e.g. http gives "[HTTP] " before the message.
QString AppLogger::formatModuleLine(LogModule module, const QString& message) {
  return QStringLiteral("[") + QString::fromLatin1(moduleName(module)).toUpper() + QStringLiteral("] ") +
         message;
}

// An error that is present but empty still adds ": ". With message "x", no error and trace "t" the
// result is "x\nt".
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
// Unlike the other modules' entries, proxy takes no level and always logs at info.
void AppLogger::proxy(const QString& message) { logModule(LogModule::proxy, AppLogLevel::info, message); }
void AppLogger::proxyError(const QString& message, const OptText& error, const OptText& stackTrace) {
  logModuleError(LogModule::proxy, message, error, stackTrace);
}
// Takes no default level, so every caller names one.
void AppLogger::traffic(const QString& message, AppLogLevel level) {
  logModule(LogModule::traffic, level, message);
}
void AppLogger::trafficError(const QString& message, const OptText& error, const OptText& stackTrace) {
  logModuleError(LogModule::traffic, message, error, stackTrace);
}

// The error line is queued before the flush, so the flush covers it; the call returns after at
// most kCrashFlushLimit whether or not the file has caught up.
void AppLogger::fatal(const QString& message, const OptText& error, const OptText& stackTrace) {
  AppLogger::error(message, error, stackTrace);
  flush(kCrashFlushLimit);
}

}  // namespace veltra
