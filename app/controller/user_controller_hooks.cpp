#include "controller/user_controller.h"

#include "common/app_logger.h"

namespace veltra {

// Where the account controller reaches the screens and the other controllers.
UserController::UiHooks UserController::defaultHooks() {
  UiHooks hooks;
  hooks.toast = [](const QString& text) { AppLogger::ui(QStringLiteral("toast: ") + text); };
  return hooks;
}

}  // namespace veltra
