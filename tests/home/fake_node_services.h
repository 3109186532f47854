#pragma once

// A scripted engine for the node controller: records every call and lets each test decide when
// and how a connect or a node-list fetch completes.

#include "controller/node_services.h"
#include "utils/completion.h"

#include <deque>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace veltra::test {

class FakeNodeServices : public NodeServices {
 public:
  // Connects complete only when the test completes their completion. A newer connect
  // supersedes an older one still running, as the engine does.
  struct Attempt {
    VpnNode node;
    Json protocol;
    std::shared_ptr<Completion<ConnectResult>> done = Completion<ConnectResult>::create();
  };

  QCoro::Task<VpnNodeList> getNodeList(Json body) override {
    fetchBodies.push_back(body);
    auto answer = Completion<VpnNodeList>::create();
    fetches.push_back(answer);
    if (autoAnswer) answer->complete(*autoAnswer);
    if (failFetches) answer->fail(std::make_exception_ptr(std::runtime_error("backend down")));
    std::shared_ptr<Completion<VpnNodeList>> held = answer;
    VpnNodeList list = co_await *held;
    co_return list;
  }

  QCoro::Task<ConnectResult> connect(VpnNode node, Json protocol) override {
    for (auto& a : attempts) {
      if (supersede && !a->done->isDone()) a->done->complete(ConnectResult::superseded);
    }
    auto attempt = std::make_shared<Attempt>();
    attempt->node = node;
    attempt->protocol = protocol;
    attempts.push_back(attempt);
    calls.push_back("connect " + std::to_string(node.id.value_or(0)));
    if (throwOnConnect) throw std::runtime_error(*throwOnConnect);
    std::shared_ptr<Completion<ConnectResult>> done = attempt->done;
    const ConnectResult result = co_await *done;
    co_return result;
  }
  QCoro::Task<> disconnect() override {
    calls.push_back("disconnect");
    for (auto& a : attempts) {
      if (!a->done->isDone()) a->done->complete(ConnectResult::cancelled);
    }
    if (failDisconnect) throw std::runtime_error(*failDisconnect);
    co_return;
  }
  QCoro::Task<ClashCoreStatus> currentState() override {
    if (initialGate) {
      std::shared_ptr<Completion<ClashCoreStatus>> gate = initialGate;
      const ClashCoreStatus status = co_await *gate;
      co_return status;
    }
    co_return initialStatus;
  }
  QString lastConnectFailure() const override { return failureText; }
  bool routesThroughTun() const override { return tun; }
  QCoro::Task<> applySystemProxy(int systemPort) override {
    calls.push_back("apply " + std::to_string(systemPort));
    if (proxyGate) {
      std::shared_ptr<Completion<bool>> gate = proxyGate;
      const bool open = co_await *gate;
      (void)open;
    }
    if (proxyFailure) throw std::runtime_error(*proxyFailure);
  }
  QCoro::Task<> restoreSystemProxy() override {
    calls.push_back("restore");
    co_return;
  }
  QCoro::Task<> repointSystemProxy(int systemPort) override {
    calls.push_back("repoint " + std::to_string(systemPort));
    co_return;
  }
  void startTrafficMonitoring() override { calls.push_back("monitor on"); }
  void stopTrafficMonitoring() override { calls.push_back("monitor off"); }
  void startTrafficReport() override { calls.push_back("report on"); }
  void stopTrafficReport() override { calls.push_back("report off"); }
  Traffic latestTraffic() const override { return traffic; }
  void setCurrentNode(VpnNodePtr node) override { currentNode = std::move(node); }
  QCoro::Task<> pingAllNodes(SharedNodeList nodes) override {
    ++pings;
    if (pingsHang) {
      auto never = Completion<bool>::create();
      pending.push_back(never);
      const bool unused = co_await *never;
      (void)unused;
    }
    for (const VpnNodePtr& n : nodes) {
      auto it = pingResults.find(n->id.value_or(0));
      if (it != pingResults.end()) n->pingValue = it->second;
    }
    co_return;
  }
  QString proxyPort() const override { return port; }
  void setProxyPort(const QString& p) override {
    port = p;
    Q_EMIT proxyPortChanged();  // as the port's owner announces it
  }
  Json rawRuleSet() const override { return Json::array(); }

  void publish(ClashCoreStatus status) { Q_EMIT statusChanged(status); }

  // The test is over: every call still waiting fails, so no coroutine stays suspended (a
  // suspended frame and the completion it waits on hold each other and leak).
  void endAll() {
    const auto over = [] { return std::make_exception_ptr(std::runtime_error("test over")); };
    for (auto& f : fetches) f->fail(over());
    for (auto& a : attempts) a->done->fail(over());
    for (auto& p : pending) p->fail(over());
    if (initialGate) initialGate->fail(over());
    if (proxyGate && !proxyGate->isDone()) proxyGate->fail(over());
  }
  std::shared_ptr<Attempt> lastAttempt() const { return attempts.empty() ? nullptr : attempts.back(); }

  std::vector<std::string> calls;
  std::vector<Json> fetchBodies;
  std::vector<std::shared_ptr<Completion<VpnNodeList>>> fetches;
  std::optional<VpnNodeList> autoAnswer;
  bool failFetches = false;
  bool supersede = true;  // false: an older attempt ends on its own, whenever the test says
  std::optional<std::string> throwOnConnect;
  std::optional<std::string> failDisconnect;    // the helper refuses the stop
  QString failureText;                          // what the last failed connect told the user
  bool tun = false;                             // the running connection routes through TUN
  std::optional<std::string> proxyFailure;      // the system proxy cannot be set
  std::shared_ptr<Completion<bool>> proxyGate;  // when set, an apply ends only once it completes
  std::vector<std::shared_ptr<Attempt>> attempts;
  ClashCoreStatus initialStatus = ClashCoreStatus::disconnected;
  std::shared_ptr<Completion<ClashCoreStatus>> initialGate;  // when set, the read waits for it
  Traffic traffic;
  VpnNodePtr currentNode;
  std::map<std::int64_t, std::int64_t> pingResults;
  int pings = 0;
  bool pingsHang = false;  // probes that never answer
  std::vector<std::shared_ptr<Completion<bool>>> pending;
  QString port = QStringLiteral("20080");
};

}  // namespace veltra::test
