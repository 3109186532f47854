/*
 * Drives the node list and the VPN connection through NodeServices. Construction joins the saved
 * selection to the saved list, subscribes to the engine's signals, starts the first fetch and
 * reads the core's status. Each fetched list is merged into fresh shared nodes, grouped into
 * sections and pinged. Connects, stops and system-proxy applies run as detached coroutines, each
 * guarded by a Generation so an outdated result changes nothing shown. The engine's status stream
 * decides traffic monitoring, usage reports and the system proxy, and each setter emits its own
 * signal followed by changed.
 */
#include "controller/node_controller.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/global_data.h"
#include "controller/screens.h"
#include "generated/l10n.h"
#include "utils/country/country_display.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

namespace veltra {

namespace {

// Lets an optional id key a hash map: a present id hashes as the plain integer, and every absent
// id hashes to one fixed value, so absent ids share a single key.
struct OptionalIdHash {
  std::size_t operator()(const std::optional<std::int64_t>& id) const {
    return id ? std::hash<std::int64_t>()(*id) : std::size_t(0x9e3779b9u);
  }
};

// Same scheme for optional area text, so all nodes without an area fall into one section.
struct OptionalTextHash {
  std::size_t operator()(const std::optional<std::string>& text) const {
    return text ? std::hash<std::string>()(*text) : std::size_t(0x7f4a7c15u);
  }
};

// How long the notice of a connection that ended on its own stays.
constexpr std::chrono::milliseconds kEndedNotice{5000};

// True only for a JSON number equal to value: 1 and 1.0 both match 1, while a string, null or a
// missing type never do.
bool protocolTypeIs(const Json& type, int value) {
  if (type.is_number_integer()) return type.get<std::int64_t>() == value;
  if (type.is_number_float()) return type.get<double>() == static_cast<double>(value);
  return false;
}

}  // namespace

NodeController::NodeController(std::shared_ptr<NodeServices> services, UiHooks hooks, QObject* parent)
    : QObject(parent), services_(std::move(services)), hooks_(std::move(hooks)) {
  // A null services pointer is refused before _construct, since every later step calls through it.
  if (!services_) throw std::invalid_argument("NodeController needs its services");
  _construct();
}

NodeController::~NodeController() { onClose(); }

void NodeController::_construct() {
  const AppData& data = GlobalData::appData();
  // Each saved node becomes its own shared object, so later in-place edits such as latencies reach
  // every holder.
  selectNode_ = std::make_shared<VpnNode>(data.selectNode);
  nodeList_.reserve(data.nodeList.size());
  for (const VpnNode& node : data.nodeList) nodeList_.push_back(std::make_shared<VpnNode>(node));
  // The saved selection is the saved list's node of the same id, so both share it.
  for (const VpnNodePtr& node : nodeList_) {
    // The list entry takes the saved selection's fields, latency included, and the selection
    // becomes that same object. Only the first match by id is joined; with no match the selection
    // stays a separate object.
    if (node->id == selectNode_->id) {
      *node = *selectNode_;
      selectNode_ = node;
      break;
    }
  }
  // The traffic monitor's node is written when a connect comes up, not here: no core runs yet.
  _initEventListeners();
  // The subscriptions are in place before the fetch and the status reading start, so statuses
  // published once these run reach _onStatusChanged.
  getData();
  startDetached(_loadInitialStatus(), QStringLiteral("Failed to read the core status"), {}, LogModule::vpn);
}

void NodeController::_initEventListeners() {
  // Each connection handle is kept so onClose can disconnect it; passing this as context also ties
  // the lambdas to this object's life.
  statusSubscription_ = QObject::connect(services_.get(), &NodeServices::statusChanged, this,
                                         [this](ClashCoreStatus status) { _onStatusChanged(status); });
  trafficSubscription_ =
      QObject::connect(services_.get(), &NodeServices::trafficChanged, this, [this](const Traffic&) {
        Q_EMIT trafficChanged();
        Q_EMIT changed();
      });
  proxyPortSubscription_ = QObject::connect(services_.get(), &NodeServices::proxyPortChanged, this, [this] {
    Q_EMIT settingsChanged();
    Q_EMIT changed();
  });
}

void NodeController::onClose() {
  // Empty handles are skipped and every handle is reset, so a later call such as the destructor's
  // disconnects nothing twice.
  if (statusSubscription_) QObject::disconnect(statusSubscription_);
  if (trafficSubscription_) QObject::disconnect(trafficSubscription_);
  if (proxyPortSubscription_) QObject::disconnect(proxyPortSubscription_);
  statusSubscription_ = {};
  trafficSubscription_ = {};
  proxyPortSubscription_ = {};
}

QCoro::Task<> NodeController::_loadInitialStatus() {
  QPointer<NodeController> self(this);
  try {
    // The local copy of the shared pointer keeps the services alive across the await even if this
    // controller is destroyed meanwhile.
    std::shared_ptr<NodeServices> services = services_;
    const ClashCoreStatus status = co_await services->currentState();
    if (!self) co_return;
    // A status the engine published meanwhile is newer than this reading.
    if (engineSpoke_) co_return;
    // A connected core found here also gets monitoring, the usage report and the system proxy
    // started, as a connected status from the stream would.
    engineStatus_ = status;
    setVpnStatus(status);
    if (status == ClashCoreStatus::connected) {
      // A core from an earlier run: the best knowledge of its node is the saved selection.
      connectedNode_ = selectNode_;
      services_->setCurrentNode(selectNode_);
      _onConnected();
    }
  } catch (...) {
    AppLogger::vpnError("Failed to read the core status", describeException(std::current_exception()));
  }
}

// ---- node list ------------------------------------------------------------------------------

void NodeController::getData() {
  startDetached(_fetch(), QStringLiteral("Failed to get node list"), {}, LogModule::vpn);
}

QCoro::Task<> NodeController::_fetch() {
  QPointer<NodeController> self(this);
  // The ticket is drawn before the request, so a fetch started later holds a newer ticket even if
  // its answer arrives first.
  Generation::Ticket ticket = nodeFetch_.next();
  try {
    std::shared_ptr<NodeServices> services = services_;
    Json body = Json::object();
    body["configVersion"] = 4;
    auto request = services->getNodeList(std::move(body));
    VpnNodeList answer = co_await std::move(request);
    if (!self) co_return;
    // Fails for an answer older than the list already merged; that answer is dropped without
    // touching the shown list.
    if (!ticket.claim()) {
      AppLogger::vpn(QStringLiteral("Dropped a node list older than the one shown"));
      co_return;
    }
    _merge(answer);
  } catch (...) {
    // Nothing is logged after destruction, and nodeListFailed is emitted only while no newer fetch
    // has been started.
    if (!self) co_return;
    AppLogger::vpnError("Failed to get node list", describeException(std::current_exception()));
    if (ticket.current()) Q_EMIT nodeListFailed();
  }
}

// Builds a fresh shared node per answered node, carries latencies over by id, re-points the
// selection and the running connection's node at the new objects, then replaces the list and the
// sections. A missing list yields an empty list while the selection keeps its old object.
void NodeController::_merge(const VpnNodeList& answer) {
  SharedNodeList fresh;
  if (answer.list) {
    fresh.reserve(answer.list->size());
    for (const VpnNode& node : *answer.list) fresh.push_back(std::make_shared<VpnNode>(node));
  }
  const std::optional<std::int64_t> selectedId = selectNode_->id;
  // The first node of each id in the current list (absent ids are keyed apart).
  std::unordered_map<std::optional<std::int64_t>, VpnNodePtr, OptionalIdHash> previous;
  previous.reserve(nodeList_.size());
  // emplace keeps the first node of a repeated id, so later duplicates take that node's latency.
  for (const VpnNodePtr& old : nodeList_) previous.emplace(old->id, old);
  bool found = false;
  for (const VpnNodePtr& node : fresh) {
    // A server delay seeds an unmeasured or zero latency, but a node already listed under the same
    // id then overwrites it with its old value. For example, delay 80 on a new id gives 80, while
    // delay 80 on an id listed at 120 gives 120.
    if (node->delay && *node->delay > 0 &&
        (node->pingValue == VpnNode::kNotMeasured || node->pingValue == 0)) {
      node->pingValue = *node->delay;
    }
    // Only the first fresh node with the selected id becomes the selection. The latency copied
    // into it afterwards reaches the selection because the object is shared.
    if (!found && node->id == selectedId) {
      found = true;
      setSelectNode(node);
    }
    if (const auto it = previous.find(node->id); it != previous.end())
      node->pingValue = it->second->pingValue;
    // The running connection's node is the new object of its id from now on.
    if (connectedNode_ && connectedNode_ != node && connectedNode_->id == node->id) {
      // The monitor is re-pointed too, so its usage reports name the object now in the list.
      connectedNode_ = node;
      services_->setCurrentNode(node);
    }
  }
  // With no id match the first fresh node is selected; an empty answer leaves the selection
  // untouched.
  if (!found && !fresh.empty()) setSelectNode(fresh.front());
  AppLogger::vpn(QStringLiteral("Node list loaded: %1 nodes").arg(fresh.size()));
  setNodeList(std::move(fresh));
  // Auto-connect runs only after the first list merged in this controller's life, and only when
  // the saved settings ask for it.
  if (firstLoad_) {
    firstLoad_ = false;
    if (GlobalData::appData().autoConnect) {
      startDetached(_start(true), QStringLiteral("Failed to start VPN"), {}, LogModule::vpn);
    }
  }
  initSection();
  // Latencies are measured only while not connected; a list merged during a connection keeps the
  // carried-over values.
  if (vpnStatus_ != ClashCoreStatus::connected) {
    startDetached(ping(), QStringLiteral("Failed to ping nodes"), {}, LogModule::vpn);
  }
}

QCoro::Task<> NodeController::ping() {
  QPointer<NodeController> self(this);
  try {
    std::shared_ptr<NodeServices> services = services_;
    // The list is copied as shared pointers, so the nodes pinged are those of this moment even if
    // a merge replaces nodeList_ meanwhile.
    SharedNodeList nodes = nodeList_;
    co_await services->pingAllNodes(nodes);
    if (!self) co_return;
    // The next save writes the latencies measured since.
    _saveNodes();
    Q_EMIT latencyChanged();
    Q_EMIT changed();
  } catch (...) {
    if (!self) co_return;
    AppLogger::vpnError("Failed to ping nodes", describeException(std::current_exception()));
  }
}

void NodeController::_saveNodes() {
  const GlobalData::NodeFields saved = GlobalData::nodes({});
  // Copies the selection and every listed node by value, so the saved record holds the latencies
  // of this moment rather than the shared objects.
  saved.selectNode = *selectNode_;
  saved.nodeList.clear();
  saved.nodeList.reserve(nodeList_.size());
  for (const VpnNodePtr& node : nodeList_) saved.nodeList.push_back(*node);
}

QString NodeController::sectionName(const VpnNode& header, const QString& language) {
  if (isAutoArea(header.area)) return S::of().autoSelect();
  if (const std::optional<QString> name = resolveCountryName(header.area, language)) return *name;
  // No country: a code the table does not know is shown in capitals, as on its neutral flag;
  // without an area, the section is titled by the node that a tap connects.
  const std::optional<std::string> area = upperArea(header.area);
  // An empty code falls through to the node's name: area "" with name "Fast 1" gives "Fast 1".
  if (area && !area->empty()) return QString::fromStdString(*area);
  return QString::fromStdString(header.name.value_or(std::string()));
}

void NodeController::initSection() {
  const QString language = currentLanguageCode();
  const std::int64_t level = accountLevel();
  std::vector<VpnNodeSection> sections;
  // Sections by the upper-cased area of their first node (all headers of a section share it).
  std::unordered_map<std::optional<std::string>, std::size_t, OptionalTextHash> byArea;
  // Groups in list order. The first node of each upper-cased area opens a section as its header,
  // and later nodes can take the header by a lower latency unless the node is locked for this
  // account.
  for (const VpnNodePtr& node : nodeList_) {
    std::optional<std::string> area = upperArea(node->area);
    const auto it = byArea.find(area);
    if (it == byArea.end()) {
      VpnNodeSection section;
      section.bestPing = node->pingValue;
      section.nodes.push_back(node);
      section.header = node;
      byArea.emplace(std::move(area), sections.size());
      sections.push_back(std::move(section));
      continue;
    }
    VpnNodeSection& section = sections[it->second];
    // For example, with account level 1 a level-3 node at 40 cannot displace a level-2 header at
    // 90; with account level 2 it can.
    if (node->pingValue < section.bestPing && (node->level < 3 || (node->level == 3 && level > 1))) {
      section.header = node;
      section.bestPing = node->pingValue;
    }
    // A locked header (level 3, account below 2) gives way to the next node whatever its latency,
    // even one that is also locked.
    if (section.header->level == 3 && level < 2) {
      section.header = node;
      section.bestPing = node->pingValue;
    }
    // After the first node, a node joins the section's list only with an id not below 0 (absent
    // counts as 0) and an area other than exactly "auto"; the first node always joins.
    if (node->id.value_or(0) >= 0 && node->area != std::optional<std::string>("auto")) {
      section.nodes.push_back(node);
    }
  }
  // Names are set only after grouping, since a header may change up to the last node.
  for (VpnNodeSection& section : sections) section.name = sectionName(*section.header, language);
  setSectionList(std::move(sections));
}

void NodeController::setSectionExpanded(std::size_t index, bool expand) {
  // An unchanged flag emits nothing.
  if (index >= sectionList_.size() || sectionList_[index].expand == expand) return;
  sectionList_[index].expand = expand;
  Q_EMIT sectionExpandChanged(static_cast<int>(index));
  Q_EMIT changed();
}

// ---- connection -----------------------------------------------------------------------------

QCoro::Task<> NodeController::start() {
  // The public entry is a user-made connect: autoConnectFailed is raised only through
  // _start(true).
  auto attempt = _start(false);
  co_await std::move(attempt);
}

QCoro::Task<> NodeController::_start(bool automatic) {
  QPointer<NodeController> self(this);
  // An auto-connect may run with no window on screen: whoever shows the window hears of it.
  const auto autoConnectFailed = [self, automatic](const QString& message) {
    if (automatic && self) Q_EMIT self->autoConnectFailed(message);
  };
  try {
    const VpnNodePtr node = selectNode_;
    // Premium gate: a node of level 2 or more needs an account above level 0, and the dialog's
    // action leads to recharge. No ticket is drawn, so an attempt already running stays current.
    if (node->level >= 2 && accountLevel() <= 0) {
      Screens::of().openPremiumDialog([self] {
        if (self) self->_toRecharge();
      });
      autoConnectFailed(QString());
      co_return;
    }
    // Drawing the ticket makes this attempt supersede any earlier one; a later stop or connect
    // supersedes it in turn.
    Generation::Ticket ticket = connectAttempt_.next();
    setVpnStatus(ClashCoreStatus::connecting);
    ConnectResult result = ConnectResult::failed;
    std::optional<QString> thrown;
    // The inner catch only keeps the failure text, so the self check below runs before anything
    // touches this object.
    try {
      std::shared_ptr<NodeServices> services = services_;
      auto attempt = services->connect(*node, protocol());
      result = co_await std::move(attempt);
    } catch (...) {
      thrown = describeException(std::current_exception());
    }
    if (!self) co_return;
    if (thrown) {
      AppLogger::vpnError("Failed to start VPN", *thrown);
      // An empty description is logged but not toasted; stop then resets the status and the system
      // proxy.
      if (!thrown->isEmpty()) Screens::of().toast(*thrown);
      stop();
      autoConnectFailed(*thrown);
      co_return;
    }
    // The running node is recorded even when the ticket is no longer current, since the core
    // really carries it.
    if (result == ConnectResult::connected) {
      // The usage reports name the node that really runs.
      connectedNode_ = node;
      services_->setCurrentNode(node);
    }
    // A newer choice or a stop owns what is shown now.
    if (!ticket.current()) co_return;
    switch (result) {
      case ConnectResult::connected:
        break;  // connected arrives on the engine's stream
      // For example, a core still connected to an earlier node stays shown as connected; an engine
      // never heard from shows disconnected.
      case ConnectResult::refused:
        // The kill switch refused before anything was stopped: the engine's status still holds
        // (the old core may still run).
        setVpnStatus(engineStatus_ == ClashCoreStatus::none ? ClashCoreStatus::disconnected : engineStatus_);
        autoConnectFailed(services_->lastConnectFailure());
        break;
      case ConnectResult::failed:
        setVpnStatus(ClashCoreStatus::connectError);
        autoConnectFailed(services_->lastConnectFailure());
        break;
      case ConnectResult::nodeRefused:
        setVpnStatus(ClashCoreStatus::connectError);
        // The refused node may lose the selection; see _giveBackRefusedSelection.
        _giveBackRefusedSelection(node);
        autoConnectFailed(services_->lastConnectFailure());
        break;
      case ConnectResult::cancelled:
      case ConnectResult::superseded:
        break;  // the stop or the newer connect publishes its own statuses
    }
  } catch (...) {
    if (!self) co_return;
    AppLogger::vpnError("Failed to start VPN", describeException(std::current_exception()));
  }
}

// Tries the last connected node, then the previous selection, each only when its id differs from
// the refused one and the current list still holds that id; the list's own object is selected.
// Nothing changes when neither is found.
void NodeController::_giveBackRefusedSelection(const VpnNodePtr& refused) {
  // A choice made since then stays.
  if (selectNode_->id != refused->id) return;
  for (const VpnNodePtr& candidate : {connectedNode_, selectionBefore_}) {
    if (!candidate || candidate->id == refused->id) continue;
    for (const VpnNodePtr& listed : nodeList_) {
      if (listed->id != candidate->id) continue;
      AppLogger::vpn(QStringLiteral("Node %1 was refused; node %2 is selected again")
                         .arg(refused->id.value_or(0))
                         .arg(listed->id.value_or(0)));
      setSelectNode(listed);
      return;
    }
  }
}

void NodeController::stop() {
  connectAttempt_.supersede();  // a connect still under way no longer decides the status
  // When _stop rethrows, this handler toasts disconnectFailed.
  startDetached(
      _stop(), QStringLiteral("Failed to stop VPN"),
      [](const QString&) { Screens::of().toast(S::of().disconnectFailed()); }, LogModule::vpn);
}

QCoro::Task<> NodeController::_stop() {
  QPointer<NodeController> self(this);
  std::shared_ptr<NodeServices> services = services_;
  // The disconnect is requested first, and the system proxy is restored without waiting for it to
  // finish.
  auto stopping = services->disconnect();
  _restoreProxy();
  std::exception_ptr failure;
  try {
    co_await std::move(stopping);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only a failed stop rereads the engine's state.
  if (!failure) co_return;
  if (self) {
    // The core may still run: what is shown and the system proxy follow what the engine says,
    // not the stop that was asked for.
    ClashCoreStatus status = ClashCoreStatus::none;
    try {
      auto reading = services->currentState();
      status = co_await std::move(reading);
    } catch (...) {
      // If the reading also fails, the last published status stands.
      status = engineStatus_;
    }
    if (self) {
      engineStatus_ = status;
      setVpnStatus(status);
      // A core still connected gets its system proxy back, undoing the restore done above; the
      // cleared applied port makes this a fresh apply.
      if (status == ClashCoreStatus::connected) _applyProxy();
    }
  }
  // Rethrown even after recovery, so startDetached logs it and the handler toasts.
  std::rethrow_exception(failure);
}

void NodeController::startOrStop() {
  // Idle or failed states start a connect; any other state, connecting included, stops.
  switch (vpnStatus_) {
    case ClashCoreStatus::disconnected:
    case ClashCoreStatus::none:
    case ClashCoreStatus::connectError: {
      startDetached(start(), QStringLiteral("Failed to start VPN"), {}, LogModule::vpn);
      break;
    }
    default:
      stop();
  }
}

void NodeController::selectVpnNode(VpnNodePtr node) {
  if (!node) return;
  // A locked node is not selected; the recharge hook runs instead.
  if (isLocked(*node)) {
    _toRecharge();
    return;
  }
  setSelectNode(std::move(node));
  Screens::of().closeTopRoute();
  startDetached(start(), QStringLiteral("Failed to start VPN"), {}, LogModule::vpn);
}

void NodeController::selectNodeCheck(const Json& protocolType) {
  // Protocol type 0 or 1 accepts node types 0, 3 and 5; any other value, a missing type included,
  // accepts 0, 1, 2 and 4. Type 0 fits both sets.
  const bool udp = protocolTypeIs(protocolType, 0) || protocolTypeIs(protocolType, 1);
  auto accepted = [udp](std::int64_t type) {
    return udp ? (type == 0 || type == 3 || type == 5) : (type == 0 || type == 1 || type == 2 || type == 4);
  };
  // For example, with type 0 and a selected node of type 1, nodes of the same level are gathered,
  // those of types 0, 3 or 5 are kept, and one in the selection's area is preferred, else the
  // first kept node.
  if (accepted(selectNode_->type)) return;
  SharedNodeList candidates;
  for (const VpnNodePtr& node : nodeList_) {
    if (node->level == selectNode_->level) candidates.push_back(node);
  }
  // No listed node shares the level: the first listed node is taken without checking its type.
  // With candidates but none fitting, the first candidate is taken even though it is not accepted.
  if (candidates.empty()) {
    if (!nodeList_.empty()) setSelectNode(nodeList_.front());
    return;
  }
  SharedNodeList fitting;
  for (const VpnNodePtr& node : candidates) {
    if (accepted(node->type)) fitting.push_back(node);
  }
  if (fitting.empty()) {
    setSelectNode(candidates.front());
    return;
  }
  for (const VpnNodePtr& node : fitting) {
    if (node->area == selectNode_->area) {
      setSelectNode(node);
      return;
    }
  }
  setSelectNode(fitting.front());
}

void NodeController::_onStatusChanged(ClashCoreStatus status) {
  try {
    // Read before engineStatus_ is overwritten, so the check below compares old and new: connected
    // then connectError toasts for five seconds, while connected then disconnected does not.
    const ClashCoreStatus previous = engineStatus_;
    // Once set, a slower initial reading from _loadInitialStatus is discarded.
    engineSpoke_ = true;
    engineStatus_ = status;
    setVpnStatus(status);
    if (status == ClashCoreStatus::connected) {
      _onConnected();
    } else {
      _onDisconnected();
      // Other statuses, such as connecting, stop monitoring but leave the system proxy as it is.
      if (status == ClashCoreStatus::disconnected || status == ClashCoreStatus::connectError) _restoreProxy();
    }
    // A stop or a new connect passes through other statuses: this one ended on its own.
    if (previous == ClashCoreStatus::connected && status == ClashCoreStatus::connectError) {
      AppLogger::vpn(QStringLiteral("The connection ended on its own"), AppLogLevel::warn);
      Screens::of().toast(S::of().theVpnConnectionHasEnded(), kEndedNotice);
    }
  } catch (...) {
    AppLogger::vpnError("Failed to follow the connection status",
                        describeException(std::current_exception()));
  }
}

void NodeController::_onConnected() {
  services_->startTrafficMonitoring();
  services_->startTrafficReport();
  _applyProxy();
}

void NodeController::_applyProxy() {
  // Unparsable port text applies the fallback 7892.
  const int port = parsePort(proxyPort());
  // Applied for an earlier connection on another port (a node switch without a disconnect).
  const bool repoint = proxyAppliedPort_ && *proxyAppliedPort_ != port;
  // For example, applied at 7892 and now 7893 gives a repoint; still 7892 returns here; nothing
  // applied yet gives a fresh apply.
  if (proxyAppliedPort_ && !repoint) return;
  // Recorded before the apply finishes, so a repeated connected status meanwhile does not apply
  // again.
  proxyAppliedPort_ = port;
  startDetached(_setProxy(port, repoint, proxyAttempt_.next()),
                QStringLiteral("Failed to apply the system proxy"), {}, LogModule::proxy);
}

QCoro::Task<> NodeController::_setProxy(int port, bool repoint, Generation::Ticket ticket) {
  QPointer<NodeController> self(this);
  std::shared_ptr<NodeServices> services = services_;
  // The failure is kept and acted on after the await, so this object's liveness is checked before
  // it is used.
  std::optional<QString> failure;
  try {
    if (repoint) {
      auto setting = services->repointSystemProxy(port);
      co_await std::move(setting);
    } else {
      auto setting = services->applySystemProxy(port);
      co_await std::move(setting);
    }
  } catch (...) {
    failure = describeException(std::current_exception());
  }
  if (!failure || !self) co_return;
  AppLogger::proxyError(QStringLiteral("Failed to apply the system proxy"), *failure);
  // A stop or another connection owns the system proxy by now.
  if (!ticket.current() || engineStatus_ != ClashCoreStatus::connected) co_return;
  if (!failure->isEmpty()) Screens::of().toast(*failure);
  // Through TUN the connection carries the traffic without the system proxy.
  if (services_->routesThroughTun()) co_return;
  // Nothing would go through the core: a connection shown as up would not be one.
  AppLogger::vpn(QStringLiteral("The system proxy is not set: stopping the connection"), AppLogLevel::warn);
  stop();
}

void NodeController::_onDisconnected() {
  services_->stopTrafficMonitoring();
  services_->stopTrafficReport();
  // The monitor reset its sample without sending one: the rows show zero rates again, also
  // when the status went straight from connected to connectError.
  Q_EMIT trafficChanged();
  Q_EMIT changed();
}

void NodeController::_restoreProxy() {
  // Clearing the applied port makes the next connect apply afresh instead of repointing.
  // Superseding the ticket keeps an apply still in flight from toasting or stopping when it fails.
  proxyAppliedPort_.reset();
  proxyAttempt_.supersede();
  std::shared_ptr<NodeServices> services = services_;
  startDetached(services->restoreSystemProxy(), QStringLiteral("Failed to restore the system proxy"), {},
                LogModule::proxy);
}

// ---- members --------------------------------------------------------------------------------

void NodeController::setSelectNode(VpnNodePtr node) {
  // Null is ignored. selectionBefore_ changes only for a different id, so reselecting the same id,
  // as a merge does with a new object, keeps the earlier choice for _giveBackRefusedSelection.
  if (!node) return;
  if (selectNode_ && selectNode_->id != node->id) selectionBefore_ = selectNode_;
  selectNode_ = std::move(node);
  // Saves and announces on each call, including the calls from _merge and selectNodeCheck.
  _saveNodes();
  GlobalData::saveAppData();
  Q_EMIT selectionChanged();
  Q_EMIT changed();
}

void NodeController::setNodeList(SharedNodeList list) {
  nodeList_ = std::move(list);
  _saveNodes();
  GlobalData::saveAppData();
  Q_EMIT nodesChanged();
  Q_EMIT changed();
}

void NodeController::setSectionList(std::vector<VpnNodeSection> sections) {
  sectionList_ = std::move(sections);
  // Sections share nodesChanged with the list and are not saved.
  Q_EMIT nodesChanged();
  Q_EMIT changed();
}

void NodeController::setVpnStatus(ClashCoreStatus status) {
  vpnStatus_ = status;
  Q_EMIT statusChanged(status);
  Q_EMIT changed();
}

const Json& NodeController::protocol() const { return GlobalData::appData().protocol; }

void NodeController::setProtocol(Json protocol) {
  Json& saved = GlobalData::nodes({}).protocol;
  saved = std::move(protocol);
  GlobalData::saveAppData();
  // The type is taken only from an object with a "type" key, otherwise null, which selectNodeCheck
  // treats as the set 0, 1, 2 and 4.
  const Json type = saved.is_object() && saved.contains("type") ? saved["type"] : Json();
  selectNodeCheck(type);
  Q_EMIT settingsChanged();
  Q_EMIT changed();
}

std::int64_t NodeController::bypasserType() const { return GlobalData::appData().bypasserType; }

void NodeController::setBypasserType(std::int64_t type) {
  GlobalData::nodes({}).bypasserType = type;
  GlobalData::saveAppData();
  Q_EMIT settingsChanged();
  Q_EMIT changed();
}

QString NodeController::proxyPort() const { return services_->proxyPort(); }

void NodeController::setProxyPort(const QString& port) {
  // The configuration transformer owns the saved port, saves it and announces it.
  services_->setProxyPort(port);
}

Traffic NodeController::traffic() const { return services_->latestTraffic(); }
Json NodeController::rawRuleSet() const { return services_->rawRuleSet(); }

std::int64_t NodeController::accountLevel() { return GlobalData::appData().userData.level; }

bool NodeController::isLocked(const VpnNode& node) { return node.level == 3 && accountLevel() < 2; }

int NodeController::parsePort(const QString& text) {
  bool ok = false;
  // For example, " 8080 " gives 8080, while "" or "abc" gives 7892.
  const int port = text.trimmed().toInt(&ok);
  return ok ? port : kFallbackProxyPort;
}

// ---- other controllers ----------------------------------------------------------------------

void NodeController::_toRecharge() {
  // An empty hook does nothing.
  if (hooks_.toRecharge) hooks_.toRecharge();
}

}  // namespace veltra
