/*
 * Backs the settings list's service row and proxy-port field. checkService asks the injected
 * availability check, applies only the newest answer and emits serviceChanged. repairService runs
 * the installer one call at a time, then checks the service again. The proxy port is read and
 * written through the PortStore given at construction, and commitProxyPort checks the text with
 * acceptProxyPortText before storing it.
 */
#include "controller/setting_controller.h"

#include "channel/windows_service_client.h"
#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "controller/node_controller.h"
#include "controller/setting_input.h"
#include "controller/screens.h"
#include "generated/l10n.h"

#include <stdexcept>

namespace veltra {

SettingController::PortStore SettingController::nodePort(std::weak_ptr<NodeController> nodes) {
  // A running core keeps the port it started on; the node controller re-points the system proxy
  // once a core comes up on the new one.
  return {[nodes] {
            // With the node controller gone, the port saved in the application data is shown
            // instead.
            const std::shared_ptr<NodeController> node = nodes.lock();
            return node ? node->proxyPort() : QString::fromStdString(GlobalData::appData().proxyPort);
          },
          [nodes](const QString& port) {
            const std::shared_ptr<NodeController> node = nodes.lock();
            if (!node) throw std::runtime_error("no node controller to take the proxy port");
            node->setProxyPort(port);
          }};
}

SettingController::SettingController(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {
  // Only the port store is required; the availability check and the installer get defaults below.
  if (!deps_.port.get || !deps_.port.set) throw std::invalid_argument("SettingController needs a port store");
  if (!deps_.isAvailable) {
    deps_.isAvailable = [] { return WindowsServiceClient::isAvailable(); };
  }
  if (!deps_.installer) {
    deps_.installer = std::make_shared<const ServiceInstaller>();
  }
}

QString SettingController::serviceStatusText() const {
  return serviceAvailable_ ? S::of().serviceNormal() : S::of().serviceMissing();
}

QString SettingController::serviceActionText() const {
  return serviceAvailable_ ? S::of().reinstall() : S::of().repair();
}

QCoro::Task<> SettingController::checkService() {
  QPointer<SettingController> self(this);
  // Each check takes a rising ticket, and appliedCheck_ records the newest ticket applied.
  // Example: checks 1 and 2 start, and 2 answers true and sets appliedCheck_ to 2. When 1 then
  // answers false, it is dropped because 1 is not above 2.
  const std::uint64_t ticket = ++nextCheck_;
  ++pendingChecks_;
  bool available = false;
  try {
    auto check = deps_.isAvailable();
    available = co_await check;
  } catch (...) {
    available = false;  // any failure of the request means "not available"
  }
  if (!self) {
    co_return;
  }
  // The pending count drops for every answer, dropped or not. The signal fires either way, so the
  // pending state is redrawn.
  --pendingChecks_;
  if (ticket > appliedCheck_) {
    appliedCheck_ = ticket;
    serviceAvailable_ = available;
  }
  Q_EMIT serviceChanged();
}

QCoro::Task<> SettingController::repairService() {
  // A second tap while the installer is being handed over starts nothing.
  SingleFlight::Lease lease = repair_.tryStart();
  if (!lease) {
    co_return;
  }
  QPointer<SettingController> self(this);
  auto run = runInstaller();
  // runInstaller answers true whenever this controller still exists, unless an exception not
  // derived from std::exception escaped.
  const bool checkAgain = co_await run;
  if (!self) {
    co_return;
  }
  // Released before the re-check, so a tap during that check may start another repair.
  lease.release();
  if (checkAgain) {
    auto again = checkService();
    co_await again;
  }
}

QCoro::Task<bool> SettingController::runInstaller() {
  QPointer<SettingController> self(this);
  try {
    auto installer = deps_.installer;
    auto run = installer->run();
    auto result = co_await run;
    if (!self) {
      co_return false;
    }
    // Any outcome other than a started installer tells the user the installer was not found. Only
    // folderNotOpened adds a log line with its error text.
    if (result.outcome != ServiceInstaller::Outcome::installerStarted) {
      if (result.outcome == ServiceInstaller::Outcome::folderNotOpened) {
        AppLogger::warn(QStringLiteral("program folder could not be opened: ") + result.error);
      }
      Screens::of().toast(S::of().installerNotFound());
    }
  } catch (const std::exception&) {
    AppLogger::error(QStringLiteral("service installer failed"), describeException(std::current_exception()));
    if (!self) {
      co_return false;
    }
    Screens::of().toast(S::of().theInstallerCouldNotBeStarted());
  } catch (...) {
    AppLogger::error(QStringLiteral("service installer failed"));
    co_return false;
  }
  // True whenever the controller survived, including after a standard exception was shown as a
  // toast, so the row is checked again.
  co_return static_cast<bool>(self);
}

QString SettingController::proxyPort() const { return deps_.port.get(); }

QString SettingController::commitProxyPort(const QString& typed) {
  const std::optional<QString> port = acceptProxyPortText(typed);
  if (!port) {
    // The fixed range tells why in every language.
    Screens::of().toast(S::of().invalidPortNumberpleaseCheck() + QStringLiteral(" (1-65535)"));
    // A refused text leaves the store untouched and returns the stored port, so the field reverts
    // to it.
    return proxyPort();
  }
  deps_.port.set(*port);
  return proxyPort();
}

}  // namespace veltra
