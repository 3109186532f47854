// The core in this process: the masked copy of its configuration on disk, the run on a worker,
// what its end means, and its stop.
#include "channel/clash_core_client_impl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/runtime_paths.h"
#include "services/node_auth_credential.h"
#include "veltra/platform/own_file.h"
#include "veltra/platform/owner_only_folder.h"
#include "veltra/platform/process_info.h"

namespace veltra {

namespace {

// Windows: the folder of config.json gets an access list of the user (and SYSTEM) alone, so the
// secret in it is not readable through an access list inherited from further up. A folder that
// cannot take one (a file system without access lists) keeps what it has; that is logged.
void restrictConfigFolder(const QString& folder) {
#ifdef _WIN32
  // The program's own folder keeps the list its installer gave it: rewriting it would reach
  // every file of the installation.
  if (QDir::cleanPath(QFileInfo(folder).absoluteFilePath())
          .compare(QDir::cleanPath(QString::fromStdString(platform::executableDir())), Qt::CaseInsensitive) ==
      0) {
    return;
  }
  std::string why;
  if (!platform::restrictFolderToUser(QDir::toNativeSeparators(folder).toStdString(), &why)) {
    AppLogger::coreError(QStringLiteral("cannot make the runtime folder owner-only"),
                         QString::fromStdString(why));
  }
#else
  Q_UNUSED(folder);  // the file itself is made 0600
#endif
}

}  // namespace

void CoreClientImpl::startViaFfi(const core_config::Document& config, const QString& text,
                                 const std::optional<QString>& password) {
  const QString runtime = ClashCoreConst::appSupportPath();
  const QString yaml = QDir(runtime).filePath(QStringLiteral("config.yaml"));
  if (QFileInfo::exists(yaml)) {
    QFile::remove(yaml);
  }
  const QString configPath = ClashCoreConst::configPath();
  QDir().mkpath(QFileInfo(configPath).absolutePath());
  restrictConfigFolder(QFileInfo(configPath).absolutePath());
  // Only a masked copy for the user to read: the core gets the text itself, so no disk sync
  // holds up the connect. Created owner-only, never through a link.
  const std::string masked = maskConfigForDisk(config, password).toStdString();
  std::string why;
  if (!platform::replaceOwnFile(QDir::toNativeSeparators(configPath).toStdString(), masked, false, &why)) {
    throw std::runtime_error("cannot write " + configPath.toStdString() + ": " + why);
  }
  QDir().mkpath(QDir(runtime).filePath(QStringLiteral("log")));
  if (!mainThreadBinding_) {
    mainThreadBinding_ = deps_.binder();
  }
  AppLogger::core(QStringLiteral("Core (FFI) working dir: ") + runtime, AppLogLevel::debug);
  AppLogger::core(QStringLiteral("Core (FFI) log: ") + ClashCoreConst::coreLogPath(), AppLogLevel::debug);
  ++inProcessRunCounter_;
  auto context = std::make_shared<FfiRunContext>();
  context->runNumber = inProcessRunCounter_;
  activeRunContext_ = context;
  auto run = runner_->start(text, runtime, ClashCoreConst::coreLogPath());
  std::weak_ptr<Completion<ClashRunOutcome>> weak = run;
  run->then([this, context, weak] {
    auto done = weak.lock();
    if (done && !done->hasError()) {
      onCoreRunFinished(context, done->value());
    }
  });
}

void CoreClientImpl::onCoreRunFinished(const std::shared_ptr<FfiRunContext>& context,
                                       const ClashRunOutcome& outcome) {
  const bool stale = context != activeRunContext_;
  if (outcome.error) {
    AppLogger::core(QStringLiteral("Clash core isolate failed: ") + *outcome.error, AppLogLevel::error);
  }
  // A superseded run says nothing about the health of the current one.
  if (stale) {
    AppLogger::core(
        QStringLiteral("Ignoring stale core-exit callback from run #") + QString::number(context->runNumber),
        AppLogLevel::debug);
    return;
  }
  if (outcome.error) {
    const auto result = ClashStartResult::fromFfiReturn(QStringLiteral("Error: clash core isolate failed: ") +
                                                        *outcome.error);
    health_.onStartResult(result);
    recordObservability(result);
    if (!context->stopRequested) {
      emitDeadState();
    }
    return;
  }
  const auto result = ClashStartResult::fromFfiReturn(outcome.result);
  health_.onStartResult(result);
  recordObservability(result);
  if (result.kind == ClashStartResultKind::success) {
    AppLogger::core(QStringLiteral("Clash core exited normally"));
    health_.onCoreExited(context->stopRequested);
  } else {
    AppLogger::core(QStringLiteral("Clash core run failed: kind=") + toString(result.kind) +
                        QStringLiteral(" msg=") + result.message,
                    AppLogLevel::error);
  }
  recordObservability();
  if (!context->stopRequested) {
    emitDeadState();
  }
}

QCoro::Task<void> CoreClientImpl::endInProcessRun() {
  if (!runner_->needsStop()) {
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await runner_->stop([this] { return mainThreadBinding_ ? mainThreadBinding_->shutdown() : 0; });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    AppLogger::coreError(QStringLiteral("Failed to stop core via FFI"), describeException(failure));
  }
}

}  // namespace veltra
