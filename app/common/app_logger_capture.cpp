// What the log captures besides its own calls: Qt's messages, std::cout and a guarded scope's
// print hook. Output a capture has logged already is passed on without being logged twice.

#include "common/app_logger.h"

#include "common/app_logger_state.h"

#include <QtGlobal>

#include <atomic>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace veltra {

namespace {

struct CaptureState {
  std::mutex mutex;
  bool installed = false;
  // Read by the capture without the lock: a warning from the file layer may come while it is held.
  std::atomic<QtMessageHandler> previousHandler{nullptr};
};

// Never destroyed: Qt may report a message late at exit.
CaptureState& captureState() {
  static CaptureState* s = new CaptureState;
  return *s;
}

// Set while a capture forwards output that it has already logged.
thread_local bool t_noCapture = false;

using app_log::FlagScope;

void qtMessageCapture(QtMsgType type, const QMessageLogContext& context, const QString& original) {
  // Qt's own lines quote what they were given (a link it could not open, a request): the console
  // gets them redacted as well.
  const QString message = AppLogger::redact(original);
  if (!message.isEmpty() && !t_noCapture) {
    AppLogger::_persist(AppLogLevel::info, message);
  }
  const QtMessageHandler previous = captureState().previousHandler.load();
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

void AppLogger::install() {
  auto& s = captureState();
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

}  // namespace veltra
