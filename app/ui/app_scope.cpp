#include "ui/app_scope.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "controller/controller_registry.h"
#include "di/service_registry.h"
#include "http/app_http.h"
#include "http/http_connections.h"
#include "ui/ports/ports.h"
#include "utils/ip_util/ip_utils.h"

#include <exception>

namespace veltra {

namespace {

template <typename Step>
void step(const char* what, Step&& run) {
  try {
    run();
  } catch (...) {
    AppLogger::error(QStringLiteral("shutdown: ") + QString::fromLatin1(what),
                     describeException(std::current_exception()));
  }
}

}  // namespace

AppScope::~AppScope() { end(); }

void AppScope::adoptRoot(QWidget* root) { root_ = root; }

void AppScope::end() {
  if (ended_) return;
  ended_ = true;
  AppLogger::ui(QStringLiteral("App lifecycle: detached"));
  step("saving the state", [] { GlobalData::flush(); });
  // Views first (they point at controllers), then what they use, from the top down.
  step("closing the window", [this] { delete root_.data(); });
  step("closing the controllers", [] { ControllerRegistry::clear(); });
  step("closing the services", [] { ServiceRegistry::clear(); });
  step("closing the ports", [] { Ports::reset(); });
  step("closing the connections", [] {
    closeAllHttpConnections();
    AppHttp::release();
    IpUtils::release();
  });
  // A save that a closing controller asked for, and the save timer with it.
  step("saving the state", [] { GlobalData::release(); });
}

}  // namespace veltra
