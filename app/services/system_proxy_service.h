#pragma once

// Points the user's system proxy at the core's local port while connected and puts the user's
// own values back afterwards: Windows through reg.exe and rundll32.exe, Linux desktops through
// gsettings. Operations run one after another on a worker, in the order they were called.

#include <QCoroTask>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "services/system_proxy_commands.h"

namespace veltra {

class SystemProxyService : public QObject {
  Q_OBJECT

 public:
  // The preference-store key of the persisted backup.
  static constexpr const char* kBackupKey = "system_proxy_backup";

  struct Options {
    std::unique_ptr<ProxySettingsDialect> dialect;  // null: this desktop has no settings we can change
    SystemProxyEngine::Runner runner;               // runs a system program by bare name
    SystemProxyEngine::Store store;                 // called on the worker
  };

  // The platform's dialect and programs, with the backup in the application's preference store.
  explicit SystemProxyService(QObject* parent = nullptr);
  explicit SystemProxyService(Options options, QObject* parent = nullptr);
  ~SystemProxyService() override;

  // Restores a backup that a crashed run left behind; queued at construction, before any apply.
  QCoro::Task<> recoverLeftover();
  QCoro::Task<> applySystemProxy(int port);
  // Restore then apply at the new port, keeping the user's original backup; nothing when the
  // proxy is not applied (after a port change or a node switch while connected).
  QCoro::Task<> repointSystemProxy(int port);
  QCoro::Task<> restoreSystemProxy();

  bool isApplied() const;
  // The last apply changed nothing because the user's own values could not be saved first.
  bool backupNotSaved() const;
  // False where this system has no desktop proxy settings to change (nothing is ever applied).
  bool changesDesktopProxy() const;

  static Options defaultOptions();

 private:
  QCoro::Task<> _enqueue(std::function<void(SystemProxyEngine&)> job);

  struct Worker;
  std::shared_ptr<Worker> worker_;
};

}  // namespace veltra
