#pragma once

// Owner of the one saved state record, the event bus and the debounced save.

#include "common/event_bus.h"
#include "common/preference_store.h"
#include "common/timer_source.h"
#include "common/token_seal.h"
#include "model/app_data.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltra {

class GlobalData {
 public:
  static constexpr std::chrono::milliseconds kSaveDelay{500};

  // The one record of the process, for reading. Each group of its fields has one owner, which
  // changes the fields in place through its group's write access below, asks for a save and
  // tells its listeners; everyone else reads here and asks or listens to the owner.
  static const AppData& appData();

  // Write access, one group of fields to one owner: only the owner can make its group's key.
  // The sign-in token, the account, this device, its sessions and the read messages.
  class AccountKey {
    friend class UserController;
    AccountKey() {}
  };
  struct AccountFields {
    std::optional<std::string>& token;
    UserData& userData;
    UserDevice& userDevice;
    UserSession& userSession;
    std::vector<std::int64_t>& readMsgIds;
  };
  static AccountFields account(AccountKey);
  // The language and the three switches of the settings.
  class SettingsKey {
    friend class CommonController;
    SettingsKey() {}
  };
  struct SettingsFields {
    std::string& currentLocale;
    bool& autoConnect;
    bool& startUp;
    bool& background;
  };
  static SettingsFields settings(SettingsKey);
  // The local proxy port: the configuration transformer, which also takes it from a node's
  // configuration.
  class ProxyPortKey {
    friend class ConfigTransformerService;
    ProxyPortKey() {}
  };
  static std::string& proxyPort(ProxyPortKey);
  // The node selection, the node list, the protocol choice and the split-tunnelling mode.
  class NodesKey {
    friend class NodeController;
    NodesKey() {}
  };
  struct NodeFields {
    VpnNode& selectNode;
    std::vector<VpnNode>& nodeList;
    Json& protocol;
    std::int64_t& bypasserType;
  };
  static NodeFields nodes(NodesKey);
  // The split-tunnelling lists of sites and rule sets.
  class SplitListsKey {
    friend class SplitListController;
    SplitListsKey() {}
  };
  struct SplitListFields {
    std::vector<std::string>& bypassSiteList;
    std::vector<std::string>& bypassSubList;
    std::vector<std::string>& routeSiteList;
    std::vector<std::string>& routeSubList;
  };
  static SplitListFields splitLists(SplitListsKey);

  static EventBus& eventBus();
  // The preference store that holds the state document (PreferenceStore::shared()).
  static PreferenceStore& preferences();

  // Loads the state document and records the install day (writing at once when it changed).
  // Never fails: an unreadable document is kept aside beside the store, logged, and replaced
  // by a new record. Completes before it returns.
  static void init();

  // Writes the whole record: at once, or 500 ms after the last of a burst of calls.
  // Never fails towards the caller; a failure is logged as "saveAppData failed".
  static void saveAppData(bool immediate = false);
  // Writes a pending debounced save now (for the exit paths); does nothing when none is pending.
  static void flush();
  // Writes a pending save and drops the save timer (at the application's end, before the
  // QApplication); a later save starts a new timer.
  static void release();
  static bool hasPendingSave();

  // The stored day when it holds more than blanks; otherwise the UTC day of now as yyyy-MM-dd.
  static std::string resolveInstallDay(const std::string& stored, std::chrono::system_clock::time_point now);

  // Tests: the source of the save timer and of "now" (the system one when null).
  static void setTimerSource(TimerSource* source);
  // Tests: the sealing of the saved tokens (the platform's when null).
  static void setTokenSealerForTesting(const TokenSealer* sealer);
  // Tests: a new record, no pending save, no blocked writes.
  static void resetForTesting();
  // Tests: the record, writable, to set up a state (the application never calls it).
  static AppData& appDataForTesting();
};

}  // namespace veltra
