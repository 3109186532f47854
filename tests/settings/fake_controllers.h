/*
 * IdleNodeServices answers every coroutine at once with an empty list, a failed connect or a
 * default status, and keeps only the proxy port and a record of repointed ports. RememberedStartup
 * holds the start-up switch in one flag and always succeeds. PageControllers builds a real
 * CommonController and NodeController over these two fakes. registerAll must run before a page
 * looks its controllers up in ControllerRegistry, and it also installs the startup fake as the
 * shared LaunchAtStartupPort.
 */
#pragma once

// The controllers the settings pages reach, real, over fakes at their edges: a node controller
// over a do-nothing engine and a common controller whose start-up switch is remembered only.

#include <QtGlobal>

#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "controller/node_services.h"
#include "services/config_transformer_service.h"
#include "ui/ports/launch_at_startup_port.h"
#include "ui/ui_locale.h"

namespace veltra::test {

class IdleNodeServices : public NodeServices {
 public:
  QCoro::Task<VpnNodeList> getNodeList(Json) override { co_return VpnNodeList{}; }
  QCoro::Task<ConnectResult> connect(VpnNode, Json) override { co_return ConnectResult::failed; }
  QCoro::Task<> disconnect() override { co_return; }
  QCoro::Task<ClashCoreStatus> currentState() override { co_return ClashCoreStatus{}; }
  QCoro::Task<> applySystemProxy(int) override { co_return; }
  QCoro::Task<> restoreSystemProxy() override { co_return; }
  // Appends each system port in call order, so a test can check both how often the proxy was
  // repointed and to which port.
  QCoro::Task<> repointSystemProxy(int systemPort) override {
    repointed.push_back(systemPort);
    co_return;
  }
  void startTrafficMonitoring() override {}
  void stopTrafficMonitoring() override {}
  void startTrafficReport() override {}
  void stopTrafficReport() override {}
  Traffic latestTraffic() const override { return {}; }
  void setCurrentNode(VpnNodePtr) override {}
  QCoro::Task<> pingAllNodes(SharedNodeList) override { co_return; }
  QString proxyPort() const override { return port; }
  // Emits proxyPortChanged on every call, even when the new text equals the stored one.
  void setProxyPort(const QString& p) override {
    port = p;
    Q_EMIT proxyPortChanged();  // as the port's owner announces it
  }
  Json rawRuleSet() const override { return ConfigTransformerService::rawRuleSet(); }

  // Starts at "20080", so a page shows that port until a test sets another.
  QString port = QStringLiteral("20080");
  std::vector<int> repointed;
};

class RememberedStartup : public LaunchAtStartupPort {
 public:
  void setup(const QString&, const QString&) override {}
  // Assigns and then returns the flag, so enabling always reports success and never writes an
  // error.
  bool enable(QString*) override { return enabled = true; }
  bool disable(QString*) override {
    enabled = false;
    return true;
  }
  bool isEnabled() override { return enabled; }
  bool enabled = false;
};

struct PageControllers {
  std::shared_ptr<IdleNodeServices> services = std::make_shared<IdleNodeServices>();
  std::shared_ptr<RememberedStartup> startup = std::make_shared<RememberedStartup>();
  std::shared_ptr<CommonController> common;
  std::shared_ptr<NodeController> node;

  void registerAll() {
    LaunchAtStartupPort::setShared(startup);
    CommonController::Deps deps;
    deps.applyLocale = [](const QString& code) { applyUiLocale(code); };
    // Each lambda copies the shared_ptr, so the fake stays alive while the controller holds its
    // deps, even after this struct is destroyed.
    deps.setLaunchAtStartup = [s = startup](bool enable, QString* error) {
      return enable ? s->enable(error) : s->disable(error);
    };
    deps.launchAtStartupEnabled = [s = startup] { return s->isEnabled(); };
    common = std::make_shared<CommonController>(deps);
    node = std::make_shared<NodeController>(services);
    ControllerRegistry::put<CommonController>(common);
    ControllerRegistry::put<NodeController>(node);
  }
};

}  // namespace veltra::test
