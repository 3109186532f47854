// This user's single instance: a second start ends at this step.

#include "ui/app_main_parts.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "veltra/platform/single_instance.h"

#include <cstdio>
#include <optional>
#include <string>

namespace veltra::app_main {

namespace {

// Held for the rest of the process.
std::optional<platform::SingleInstance>& instanceClaim() {
  // A function-local static, so the claim stays held until statics are destroyed at process exit.
  static std::optional<platform::SingleInstance> claim;
  return claim;
}

}  // namespace

bool claimSingleInstance() {
  try {
    std::string claimError;
    instanceClaim().emplace(
        platform::SingleInstance::claimForUser("Veltra.App.SingleInstance.v1", &claimError));
    // A non-empty error only warns: the claim is still asked whether it is first, so a check that
    // reports an error can still end this start.
    if (!claimError.empty()) {
      AppLogger::ui(
          QStringLiteral("single-instance check unavailable: ") + QString::fromStdString(claimError),
          AppLogLevel::warn);
    }
    if (!instanceClaim()->isFirst()) {
      const QString held = QString::fromStdString(instanceClaim()->where());
      AppLogger::ui(QStringLiteral("another instance of this user is running (") + held +
                    QStringLiteral("); this start ends"));
      // Also written to standard error, since a refused start shows no window and its caller ends
      // the loop with code 0.
      std::fprintf(stderr, "Veltra is already running for this user (%s); this start ends.\n",
                   held.toLocal8Bit().constData());
      return false;
    }
  } catch (...) {
    // Any exception, whether from the claim or from the logging above, lets the start go on by
    // falling through to true.
    AppLogger::ui(
        QStringLiteral("single-instance check unavailable: ") + describeException(std::current_exception()),
        AppLogLevel::warn);
  }
  return true;
}

}  // namespace veltra::app_main
