#pragma once

// The owner of the server list and of the connection: fetches and merges the node list, groups
// it by country, keeps the selection and the latencies, gates and drives connect and
// disconnect, follows the engine's status (traffic monitoring, usage reports and the system
// proxy with it) and holds the connection settings (protocol, split-tunnelling mode, proxy port).
//
// Nodes are shared objects: the same VpnNode sits in the node list, in its section, as the
// selection and as the traffic monitor's node, so a latency written in place is seen by all.

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "bean/traffic.h"
#include "channel/clash_core_client.h"
#include "common/operation.h"
#include "controller/node_services.h"
#include "model/json_read.h"
#include "model/vpn_node.h"

namespace veltra {

struct VpnNodeSection {
  bool expand = false;
  std::int64_t bestPing = VpnNode::kNotMeasured;  // the header's latency when it became header
  SharedNodeList nodes;
  VpnNodePtr header;
  QString name;  // the country name of the area
};

class NodeController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kFallbackProxyPort = 7892;

  // What the controller asks of the other controllers, handed in by whoever makes it; an empty
  // one is not called. The screens are asked through Screens.
  struct UiHooks {
    std::function<void()> toRecharge;  // a locked node was tapped: UserController::toRecharge
  };

  // Runs the construction steps (first fetch, initial status) with the given services.
  explicit NodeController(std::shared_ptr<NodeServices> services, UiHooks hooks = {},
                          QObject* parent = nullptr);
  ~NodeController() override;

  // Starts a node-list fetch and returns at once; an answer older than one already merged is
  // dropped.
  void getData();
  QCoro::Task<> ping();
  void initSection();

  // Each connect supersedes the one before; a stop supersedes them all: an attempt that is no
  // longer current changes nothing that is shown. A node that the backend refused does not stay
  // selected: the selection goes back to the node that connected last, else to the one selected
  // before it.
  QCoro::Task<> start();
  // Asks the engine to disconnect and restores the system proxy at once. A stop that fails is
  // logged and shown, and the screen and the system proxy follow the engine's status again.
  void stop();
  void startOrStop();
  void selectVpnNode(VpnNodePtr node);
  void selectNodeCheck(const Json& protocolType);
  void onClose();

  // The section's expand flag (the home screen's toggle); ignored for an index out of range.
  void setSectionExpanded(std::size_t index, bool expand);

  const VpnNodePtr& selectNode() const { return selectNode_; }
  void setSelectNode(VpnNodePtr node);
  const SharedNodeList& nodeList() const { return nodeList_; }
  void setNodeList(SharedNodeList list);
  const std::vector<VpnNodeSection>& sectionList() const { return sectionList_; }
  void setSectionList(std::vector<VpnNodeSection> sections);
  ClashCoreStatus vpnStatus() const { return vpnStatus_; }
  void setVpnStatus(ClashCoreStatus status);
  // The saved choices themselves.
  const Json& protocol() const;
  void setProtocol(Json protocol);
  std::int64_t bypasserType() const;
  void setBypasserType(std::int64_t type);
  // The transformer's port: settingsChanged follows when its owner announces a change.
  QString proxyPort() const;
  void setProxyPort(const QString& port);
  Traffic traffic() const;
  Json rawRuleSet() const;
  bool firstLoad() const { return firstLoad_; }

  // The node whose core last came up (the traffic monitor's node); null before any.
  const VpnNodePtr& connectedNode() const { return connectedNode_; }

  // The account level of the saved state.
  static std::int64_t accountLevel();
  // The locked-node rule: level exactly 3 for an account below 2.
  static bool isLocked(const VpnNode& node);
  // The proxy port text as a port, or 7892.
  static int parsePort(const QString& text);
  // A section's title from its header: the localised "Auto Select" for the automatic choice,
  // the country of the area in `language`, an unknown area's code, or (no area) the node's name.
  static QString sectionName(const VpnNode& header, const QString& language);

 Q_SIGNALS:
  void statusChanged(veltra::ClashCoreStatus status);
  // A new node list and its sections.
  void nodesChanged();
  // A node-list fetch failed (the list stays as it was).
  void nodeListFailed();
  // Latencies written in place; the lists themselves are unchanged.
  void latencyChanged();
  void sectionExpandChanged(int index);
  void selectionChanged();
  void trafficChanged();
  void settingsChanged();
  // After every change above.
  void changed();
  // The auto-connect of this run did not connect; `message` is what it told the user (empty when
  // a dialog says it).
  void autoConnectFailed(const QString& message);

 private:
  void _construct();
  void _initEventListeners();
  QCoro::Task<> _loadInitialStatus();
  QCoro::Task<> _fetch();
  QCoro::Task<> _start(bool automatic);
  void _giveBackRefusedSelection(const VpnNodePtr& refused);
  void _merge(const VpnNodeList& answer);
  void _onStatusChanged(ClashCoreStatus status);
  QCoro::Task<> _stop();
  void _onConnected();
  void _onDisconnected();
  void _applyProxy();
  QCoro::Task<> _setProxy(int port, bool repoint, Generation::Ticket ticket);
  void _restoreProxy();
  void _toRecharge();
  // Writes the selection and the list (with their latencies) into the saved record: the one
  // place that copies them there.
  void _saveNodes();

  std::shared_ptr<NodeServices> services_;
  UiHooks hooks_;
  QMetaObject::Connection statusSubscription_;
  QMetaObject::Connection trafficSubscription_;
  QMetaObject::Connection proxyPortSubscription_;

  std::vector<VpnNodeSection> sectionList_;
  bool firstLoad_ = true;
  // The working objects of the saved selection and list, shared with the sections and the
  // traffic monitor; _saveNodes copies them into the saved record.
  VpnNodePtr selectNode_;
  SharedNodeList nodeList_;
  ClashCoreStatus vpnStatus_ = ClashCoreStatus::none;

  // The last status the engine published (or the core client reported at start).
  ClashCoreStatus engineStatus_ = ClashCoreStatus::none;
  bool engineSpoke_ = false;
  VpnNodePtr connectedNode_;
  // The selection before the current one, by another id; null when there was none.
  VpnNodePtr selectionBefore_;
  // The port this controller last pointed the system proxy at; none while not applied.
  std::optional<int> proxyAppliedPort_;
  // Only the newest connect attempt may change what is shown; a node list older than the one
  // merged is dropped.
  Generation connectAttempt_;
  Generation nodeFetch_;
  // Each apply of the system proxy; a restore supersedes it.
  Generation proxyAttempt_;
};

}  // namespace veltra
