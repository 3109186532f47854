#pragma once

// The settings list's own logic: the privileged service's row (availability and repair) and the
// proxy-port field's check before the port is stored.

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>

#include "common/operation.h"
#include "services/service_installer.h"

namespace veltra {

class NodeController;

class SettingController : public QObject {
  Q_OBJECT

 public:
  using AvailabilityCheck = std::function<QCoro::Task<bool>()>;
  // Where the proxy port is asked for and handed on.
  struct PortStore {
    std::function<QString()> get;
    std::function<void(const QString&)> set;
  };
  // The node controller's port: it hands the port to its one writer, whose change it announces.
  // Without that controller (gone, or none given) the saved port is shown and a commit throws.
  static PortStore nodePort(std::weak_ptr<NodeController> nodes);

  struct Dependencies {
    AvailabilityCheck isAvailable;                      // WindowsServiceClient::isAvailable by default
    std::shared_ptr<const ServiceInstaller> installer;  // the program's folder by default
    PortStore port;                                     // required
  };

  // Throws std::invalid_argument without a port store.
  explicit SettingController(Dependencies dependencies, QObject* parent = nullptr);

  // True once a check answered true; false while the first one is pending and after a false.
  bool serviceAvailable() const { return serviceAvailable_; }
  bool serviceCheckPending() const { return pendingChecks_ > 0; }
  QString serviceStatusText() const;  // "Service Normal" / "Service Missing"
  QString serviceActionText() const;  // "Reinstall" / "Repair"

  // Starts an availability check; when it answers, the row follows (an older answer that
  // arrives after a newer one is dropped). Never fails.
  QCoro::Task<> checkService();
  // Hands the installer to the system (or opens the program's folder and says the installer is
  // missing), then checks the service again. Never fails; failures are shown and logged. While
  // one run is handing the installer over, another call does nothing.
  QCoro::Task<> repairService();

  QString proxyPort() const;
  // The proxy-port field was committed: a valid port (1-65535, digits only) is stored as typed;
  // anything else is refused with a toast. Returns the stored port, which the field shows.
  QString commitProxyPort(const QString& typed);

 Q_SIGNALS:
  void serviceChanged();

 private:
  // The installer run of repairService; true when the service is to be checked again.
  QCoro::Task<bool> runInstaller();

  Dependencies deps_;
  SingleFlight repair_;
  bool serviceAvailable_ = false;
  int pendingChecks_ = 0;
  std::uint64_t nextCheck_ = 0;
  std::uint64_t appliedCheck_ = 0;
};

}  // namespace veltra
