#pragma once

// Everything the application remembers between runs, saved as one JSON document.

#include "model/json_read.h"
#include "model/user_data.h"
#include "model/user_device.h"
#include "model/user_session.h"
#include "model/vpn_node.h"

namespace veltra {

struct AppData {
  std::optional<std::string> token = std::string();  // signed in when neither none nor empty
  UserData userData;
  UserDevice userDevice;
  UserSession userSession;
  std::string currentLocale;  // empty until a language is chosen
  std::string proxyPort = "20080";
  bool autoConnect = false;
  bool startUp = false;
  bool background = false;
  std::string installDay;  // UTC day of the first run, yyyy-MM-dd
  VpnNode selectNode = VpnNode::automatic();
  std::vector<VpnNode> nodeList;
  std::vector<std::int64_t> readMsgIds;
  Json protocol = automaticProtocol();  // normally {"type": integer, "title": text}
  std::int64_t bypasserType = 0;        // 0 off, 1 listed go direct, 2 listed go through the proxy
  std::vector<std::string> bypassAppList;
  std::vector<std::string> bypassSiteList;
  std::vector<std::string> bypassSubList;
  std::vector<std::string> routeAppList;
  std::vector<std::string> routeSiteList;
  std::vector<std::string> routeSubList;

  // {"type": 0, "title": "Auto"}
  static Json automaticProtocol();

  // Reads a state document; the older keys "selectLine" and "lineList" stand in for missing
  // "selectNode" and "nodeList". A protocol that is absent or not an object reads as the
  // automatic one. Throws JsonTypeError on a value of the wrong type.
  static AppData fromJson(const Json& obj);
  // Every field in order; the older keys are never written.
  Json toJson() const;
  // The text of toJson(), written without the tree (the node list is most of a document).
  std::string toJsonText() const;
  void appendJsonText(std::string& out) const;

  bool operator==(const AppData&) const = default;

  bool isSignedIn() const { return token && !token->empty(); }

  template <typename Self, typename V>
  static void visit(Self& s, V& v) {
    v("token", s.token);
    v("userData", s.userData);
    v("userDevice", s.userDevice);
    v("userSession", s.userSession);
    v("currentLocale", s.currentLocale);
    v("proxyPort", s.proxyPort);
    v("autoConnect", s.autoConnect);
    v("startUp", s.startUp);
    v("background", s.background);
    v("installDay", s.installDay);
    v("selectNode", s.selectNode);
    v("nodeList", s.nodeList);
    v("readMsgIds", s.readMsgIds);
    v("protocol", s.protocol);
    v("bypasserType", s.bypasserType);
    v("bypassAppList", s.bypassAppList);
    v("bypassSiteList", s.bypassSiteList);
    v("bypassSubList", s.bypassSubList);
    v("routeAppList", s.routeAppList);
    v("routeSiteList", s.routeSiteList);
    v("routeSubList", s.routeSubList);
  }
};

}  // namespace veltra
