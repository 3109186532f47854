/*
 * Answers the backend's routes from state kept in memory: users found by id, sessions found by
 * bearer token, QR login codes, report nonces, traffic reports and telemetry. handle() reads the
 * journaled body as JSON, turns the Authorization header into a session and passes both to
 * route(). route() answers the public and geo-IP routes first, then the routes that need an
 * account, and returns nothing for a path or method it does not know. Nodes come from a fixed
 * table, and their configurations are built in two dialects that all point at the proxy server
 * named in the options.
 */
#include "veltra/local_backend/backend_data.h"

#include "veltra/local_backend/local_backend.h"

#include <algorithm>
#include <QCryptographicHash>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

namespace veltra::localbackend {

namespace {

using json = nlohmann::ordered_json;

// Serialises with dump(), which gives compact JSON, and always labels the body application/json.
// The status stays 200 unless given; only the 401 answers pass another.
Reply jsonReply(const json& value, int status = 200) {
  return Reply{status, QByteArray::fromStdString(value.dump()), "application/json"};
}

// Success envelope with code 0. fail() below uses the same envelope with a null data member and
// still HTTP 200, so errors show only in "code" and "msg".
Reply ok(const json& data) { return jsonReply(json{{"code", 0}, {"msg", "success"}, {"data", data}}); }

// Every failure path in this file passes code 1, except the premium-node refusal, which passes 2.
Reply fail(int code, const std::string& msg) {
  return jsonReply(json{{"code", code}, {"msg", msg}, {"data", nullptr}});
}

// Gives an empty string both for a missing key and for a value that is not a string, so callers
// cannot tell them apart. For example, login treats an account of 42 as a missing account.
std::string text(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Floats are cut toward zero by the cast, so 12.9 gives 12. A missing key or a non-number such as
// the string "5" gives the fallback.
long long integer(const json& body, const char* key, long long fallback = 0) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return fallback;
  return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

// level is the lowest user level allowed to fetch the node's configuration. numericType is
// reported as "type" and delay as "delay" in the node list.
struct NodeSpec {
  long long id;
  const char* name;
  const char* area;
  const char* desc;
  int level;
  int numericType;
  const char* protocol;
  int delay;
};

// Nodes in several countries; each configuration points at the stand-in core.
const NodeSpec kNodes[] = {
    {101, "United States - Los Angeles", "US", "Streaming optimised", 0, 1, "trojan", 0},
    {102, "Japan - Tokyo", "JP", "Low latency for East Asia", 0, 2, "vless", 85},
    {103, "Germany - Frankfurt", "DE", "Premium, 10 Gbit/s", 1, 3, "hysteria2", 0},
    {104, "Singapore", "SG", "Balanced", 0, 4, "shadowsocks", 0},
    {105, "United Kingdom - London", "GB", "Premium, TUN ready", 1, 1, "trojan", 0},
};

// Linear scan of the table. An unknown id gives nullptr, which the config and auth routes turn
// into "Node not found".
const NodeSpec* findNode(long long id) {
  for (const auto& node : kNodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

// Each char goes through unsigned char because passing std::tolower a negative char value is
// undefined behaviour.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Area "JP" and id 102 give "jp-102.nodes.veltra.test". This name is used as the SNI or servername
// in the list and in the configurations.
std::string nodeHost(const NodeSpec& node) {
  return lower(std::string(node.area)) + "-" + std::to_string(node.id) + ".nodes.veltra.test";
}

}  // namespace

// Without a configured controller secret, the secret is the first 24 of the 48 hex characters of a
// fresh random token. It then differs between instances, and so do the node passwords derived from
// it.
BackendData::BackendData(BackendOptions options) : options_(std::move(options)) {
  secret_ = options_.controllerSecret.empty() ? newToken().substr(0, 24) : options_.controllerSecret;
}

// Wall-clock milliseconds since the epoch. Session creation times, premium expiry and message
// times use this clock.
long long BackendData::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }

// 24 bytes are filled as 24 / 4 = 6 words from the system generator, then hex-encoded to 48
// lowercase characters.
std::string BackendData::newToken() {
  QByteArray bytes(24, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return bytes.toHex().toStdString();
}

// SHA-256 of "<secret>:node:<id>", hex-encoded to 64 characters and cut to 32. The shadowsocks and
// trojan configurations and /v1/vpn/node/auth all call this, so they hand out the same password
// for a node.
std::string BackendData::nodePassword(long long nodeId) const {
  // Stable per backend instance, so a credential fetched earlier stays valid.
  return QCryptographicHash::hash(QByteArray::fromStdString(secret_ + ":node:" + std::to_string(nodeId)),
                                  QCryptographicHash::Sha256)
      .toHex()
      .left(32)
      .toStdString();
}

// Every node advertises the same connAddress and connPort from the options. Only the SNI name, the
// flag URL and the table's own fields differ. The array is wrapped as {"list": [...]}.
json BackendData::nodeList() const {
  json list = json::array();
  for (const auto& node : kNodes) {
    list.push_back(json{{"id", node.id},
                        {"name", node.name},
                        {"connAddress", options_.proxyServer},
                        {"connPort", options_.proxyServerPort},
                        {"connSni", nodeHost(node)},
                        {"middle_delay", 0},
                        {"delay", node.delay},
                        {"area", node.area},
                        {"desc", node.desc},
                        {"portrait", "https://static.veltra.test/flags/" + lower(node.area) + ".png"},
                        {"level", node.level},
                        {"type", node.numericType},
                        {"protocolType", node.protocol}});
  }
  return json{{"list", list}};
}

// An unknown id gives JSON null; the config route checks the id before calling this. Node 104 gets
// a sing-box document and every other node a rule-based proxy document.
json BackendData::nodeConfig(long long nodeId) const {
  const NodeSpec* node = findNode(nodeId);
  if (node == nullptr) return nullptr;
  // Keeps the area in upper case, as in "JP-102". The tag is both the proxy's name and the only
  // member of the PROXY group.
  const std::string tag = std::string(node->area) + "-" + std::to_string(node->id);

  // The clash_api block carries the same controller address and secret as the other dialect. The
  // shadowsocks outbound's password is this node's derived password.
  if (node->id == 104) {
    // sing-box dialect
    return json{
        {"log", {{"level", "info"}, {"timestamp", true}}},
        {"experimental",
         {{"clash_api", {{"external_controller", options_.controllerAddress}, {"secret", secret_}}},
          {"cache_file", {{"enabled", true}}}}},
        {"inbounds", json::array({json{{"type", "mixed"},
                                       {"tag", "mixed-in"},
                                       {"listen", "127.0.0.1"},
                                       {"listen_port", options_.mixedPort}}})},
        {"outbounds",
         json::array({json{{"type", "shadowsocks"},
                           {"tag", "proxy"},
                           {"server", options_.proxyServer},
                           {"server_port", options_.proxyServerPort},
                           {"method", "2022-blake3-aes-128-gcm"},
                           {"password", nodePassword(node->id)}},
                      json{{"type", "selector"}, {"tag", "select"}, {"outbounds", {"proxy", "direct"}}},
                      json{{"type", "direct"}, {"tag", "direct"}}})},
        {"route",
         {{"rules", json::array({json{{"ip_is_private", true}, {"outbound", "direct"}}})},
          {"final", "select"},
          {"auto_detect_interface", true}}},
    };
  }

  // Shared members of the single proxy entry. The branches below add the members for each
  // protocol.
  json proxy = {{"name", tag},
                {"type", node->protocol},
                {"server", options_.proxyServer},
                {"port", options_.proxyServerPort}};
  if (node->id == 103) {
    // The password is handed out separately by /v1/vpn/node/auth.
    proxy["password"] = "VELTRA_NODE_AUTH_TOKEN";
    proxy["sni"] = nodeHost(*node);
    proxy["up"] = "50 Mbps";
    proxy["down"] = "200 Mbps";
  } else if (std::string(node->protocol) == "vless") {
    proxy["uuid"] = "8f4c2d7e-1a3b-4c5d-9e6f-7a8b9c0d1e2f";
    proxy["tls"] = true;
    proxy["servername"] = nodeHost(*node);
    proxy["network"] = "tcp";
  } else {
    proxy["password"] = nodePassword(node->id);
    proxy["sni"] = nodeHost(*node);
    proxy["udp"] = true;
  }
  json config = {
      {"mixed-port", options_.mixedPort},
      {"allow-lan", false},
      {"mode", "rule"},
      {"log-level", "info"},
      {"external-controller", options_.controllerAddress},
      {"secret", secret_},
      {"proxies", json::array({proxy})},
      {"proxy-groups", json::array({json{{"name", "PROXY"}, {"type", "select"}, {"proxies", {tag}}}})},
      {"rules", json::array({"DOMAIN-SUFFIX,local,DIRECT", "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
                             "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve", "MATCH,PROXY"})},
  };
  // Only node 105 adds a tun section to its configuration.
  if (node->id == 105) {
    config["tun"] = {
        {"enable", true}, {"stack", "system"}, {"auto-route", true}, {"auto-detect-interface", true}};
  }
  return config;
}

// Gives nullptr for an unknown id. route() answers that case with a 401, for example for a session
// left behind by a deleted guest.
BackendData::User* BackendData::findUser(long long id) {
  const auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}

// Find-or-create on the pair of login type and account, so a second call with the same pair
// returns the same user. A new user takes the next id, and its userNumber is 800000 plus the id,
// so id 7 gets 800007.
BackendData::User& BackendData::userFor(const std::string& loginType, const std::string& account) {
  for (auto& [id, user] : users_) {
    if (user.loginType == loginType && user.account == account) return user;
  }
  User user;
  user.id = nextUserId_++;
  user.userNumber = 800000 + user.id;
  user.loginType = loginType;
  user.account = account;
  return users_.emplace(user.id, user).first->second;
}

// Every call mints a new token and the next eid, and no earlier session is removed. A device value
// that is not an object is stored as {}.
BackendData::Session& BackendData::openSession(long long userId, const json& device) {
  Session session;
  session.token = newToken();
  session.userId = userId;
  session.eid = nextEid_++;
  session.createTime = nowMs();
  session.device = device.is_object() ? device : json::object();
  return tokens_.emplace(session.token, session).first->second;
}

// The level is only ever raised. When a level of 1 or more is asked and the expiry has already
// passed, premium runs for 30 days (2,592,000,000 ms) from now.
std::string BackendData::issueGuestToken(const std::string& deviceUuid, int level) {
  User& user = userFor("guest", deviceUuid);
  user.level = std::max(user.level, level);
  if (level >= 1 && user.expireTime < nowMs()) user.expireTime = nowMs() + 30LL * 24 * 3600 * 1000;
  return openSession(user.id, json::object()).token;
}

// Premium means level 1 or more, and only then are vipType and expireTime set. Without an email
// the username is "Guest 800007"-style. displayName is the email up to '@', or the whole email if
// it has none, since find gives npos.
json BackendData::userJson(const User& user, const Session& session) const {
  const bool premium = user.level >= 1;
  return json{{"token", session.token},
              {"id", user.id},
              {"eid", session.eid},
              {"userNumber", user.userNumber},
              {"username", user.email.empty() ? "Guest " + std::to_string(user.userNumber) : user.email},
              {"email", user.email.empty() ? json(nullptr) : json(user.email)},
              {"phone", nullptr},
              {"displayName", user.email.empty() ? "Guest" : user.email.substr(0, user.email.find('@'))},
              {"avatar", "https://static.veltra.test/avatars/default.png"},
              {"havePassword", !user.password.empty()},
              {"role", user.loginType == "guest" ? "guest" : "member"},
              {"level", user.level},
              {"vipType", premium ? json("monthly") : json(nullptr)},
              {"expireTime", premium ? json(user.expireTime) : json(nullptr)},
              {"status", 1},
              {"agentNum", 0},
              {"freeTime", user.freeTimeTaken ? kFreeTimeMs : 0},
              {"earn", 0.0}};
}

// Picks the path by loginType. Every refusal uses code 1 inside an HTTP 200 answer.
Reply BackendData::login(const json& body) {
  const std::string type = text(body, "loginType");
  const std::string account = text(body, "account");
  const json device = body.contains("device") ? body["device"] : json(nullptr);

  // Guest, logout and delete all need the device identifier as account. Delete first erases that
  // device's guest users, so userFor then makes a new user with a new id and userNumber. The old
  // user's sessions stay in tokens_, but findUser no longer finds that user, so those tokens get
  // 401.
  if (type == "guest" || type == "logout" || type == "delete") {
    if (account.empty()) return fail(1, "Device identifier missing");
    if (type == "delete") {
      for (auto it = users_.begin(); it != users_.end();) {
        it = it->second.account == account && it->second.loginType == "guest" ? users_.erase(it)
                                                                              : std::next(it);
      }
    }
    // Signing out or deleting leaves the device on a fresh guest session.
    User& user = userFor("guest", account);
    return ok(userJson(user, openSession(user.id, device)));
  }
  // An account must contain '@' and a password at least 6 characters. The scan keeps the last
  // email user with that account; userFor keeps that pair unique anyway.
  if (type == "email" || type == "regEmail") {
    const std::string password = text(body, "password");
    if (account.find('@') == std::string::npos) return fail(1, "Invalid email address");
    if (password.size() < 6) return fail(1, "Password must be at least 6 characters");
    User* existing = nullptr;
    for (auto& [id, user] : users_) {
      if (user.loginType == "email" && user.account == account) existing = &user;
    }
    if (type == "regEmail") {
      if (existing != nullptr) return fail(1, "This email is already registered");
      User& user = userFor("email", account);
      user.email = account;
      user.password = password;
      return ok(userJson(user, openSession(user.id, device)));
    }
    // An unknown account and a wrong password give the same message.
    if (existing == nullptr || existing->password != password) return fail(1, "Incorrect email or password");
    return ok(userJson(*existing, openSession(existing->id, device)));
  }
  // The account is taken as given, and the stored email is overwritten on each sign-in. It becomes
  // empty when the body has no email string.
  if (type == "google" || type == "mac") {
    if (account.empty()) return fail(1, "Sign-in failed");
    User& user = userFor(type, account);
    user.email = text(body, "email");
    return ok(userJson(user, openSession(user.id, device)));
  }
  // The account carries the QR checkToken. The code must have been approved, meaning its userId is
  // set, and not yet used. It is marked used before the user lookup, so a second login with it
  // fails.
  if (type == "qrcode") {
    const auto it = qrCodes_.find(account);
    if (it == qrCodes_.end() || it->second.userId == 0 || it->second.used) return fail(1, "QR code expired");
    it->second.used = true;
    User* user = findUser(it->second.userId);
    if (user == nullptr) return fail(1, "QR code expired");
    return ok(userJson(*user, openSession(user->id, device)));
  }
  return fail(1, "Unsupported login type");
}

// A body that is not a JSON object, such as invalid JSON or an array, is treated as {}, so it
// reads as all fields missing. The "Bearer " prefix must match exactly, and an unknown token
// leaves session null, the same as sending no header.
std::optional<Reply> BackendData::handle(const JournalEntry& request) {
  json body = request.json();
  if (body.is_discarded() || !body.is_object()) body = json::object();

  const Session* session = nullptr;
  if (const auto auth = request.header("authorization"); auth && auth->startsWith("Bearer ")) {
    const auto it = tokens_.find(auth->mid(7).toStdString());
    if (it != tokens_.end()) session = &it->second;
  }
  return route(request, body, session);
}

// Paths and methods are compared exactly. Public routes are tried first, then the routes that need
// a session; anything else returns nothing.
std::optional<Reply> BackendData::route(const JournalEntry& request, const json& body,
                                        const Session* session) {
  const QString& m = request.method;
  const QString& p = request.path;
  const auto is = [&](const char* method, const char* path) {
    return m == QLatin1String(method) && p == QLatin1String(path);
  };
  // Every geo-IP answer echoes this configured address. Its other fields are fixed.
  const std::string& ip = options_.publicIp;

  // Public routes.
  if (is("GET", "/v1/geoIp")) {
    // Wrapped in the success envelope, unlike the three geo formats below, which are bare JSON
    // objects.
    return ok(json{{"ip", ip},
                   {"country", "Germany"},
                   {"countryCode", "DE"},
                   {"region", "Hesse"},
                   {"city", "Frankfurt am Main"},
                   {"isp", "Veltra Test Networks GmbH"},
                   {"lat", 50.1109},
                   {"lon", 8.6821}});
  }
  // Exact matching makes "/json/" and "/json" two different routes, each answering in its own geo
  // format.
  if (is("GET", "/json/")) {
    return jsonReply(json{{"ip", ip},
                          {"network", "203.0.113.0/24"},
                          {"version", "IPv4"},
                          {"city", "Frankfurt am Main"},
                          {"region", "Hesse"},
                          {"region_code", "HE"},
                          {"country", "DE"},
                          {"country_name", "Germany"},
                          {"country_code", "DE"},
                          {"country_code_iso3", "DEU"},
                          {"country_capital", "Berlin"},
                          {"country_tld", ".de"},
                          {"continent_code", "EU"},
                          {"in_eu", true},
                          {"postal", "60313"},
                          {"latitude", 50.1109},
                          {"longitude", 8.6821},
                          {"timezone", "Europe/Berlin"},
                          {"utc_offset", "+0200"},
                          {"country_calling_code", "+49"},
                          {"currency", "EUR"},
                          {"currency_name", "Euro"},
                          {"languages", "de"},
                          {"country_area", 357021},
                          {"country_population", 83149300},
                          {"asn", "AS64500"},
                          {"org", "Veltra Test Networks GmbH"}});
  }
  if (is("GET", "/v1/ip/geo.json")) {
    return jsonReply(json{{"latitude", "50.1109"},
                          {"longitude", "8.6821"},
                          {"accuracy", 20},
                          {"timezone", "Europe/Berlin"},
                          {"organization", "AS64500 Veltra Test Networks GmbH"},
                          {"asn", 64500},
                          {"country", "Germany"},
                          {"area_code", "0"},
                          {"organization_name", "Veltra Test Networks GmbH"},
                          {"country_code", "DE"},
                          {"country_code3", "DEU"},
                          {"continent_code", "EU"},
                          {"ip", ip}});
  }
  if (is("GET", "/json")) {
    return jsonReply(json{{"status", "success"},
                          {"country", "Germany"},
                          {"countryCode", "DE"},
                          {"region", "HE"},
                          {"regionName", "Hesse"},
                          {"city", "Frankfurt am Main"},
                          {"zip", "60313"},
                          {"lat", 50.1109},
                          {"lon", 8.6821},
                          {"timezone", "Europe/Berlin"},
                          {"isp", "Veltra Test Networks GmbH"},
                          {"org", "Veltra Test Networks"},
                          {"as", "AS64500 Veltra Test Networks GmbH"},
                          {"query", ip}});
  }
  if (is("POST", "/v1/user/login")) return login(body);
  // Returns the killSwitch value as it stands, without the envelope.
  if (is("POST", "/v1/killswitch/config")) return jsonReply(killSwitch);
  // A missing appBuild reads as 0. For example, build 120 against a latest build of 125 sets both
  // hasNewVersion and showDialog.
  if (is("POST", "/v1/app/version")) {
    const long long build = integer(body, "appBuild");
    const bool newer = build < options_.latestAppBuild;
    return ok(json{{"newAppVersion", options_.latestAppVersion},
                   {"newAppBuild", options_.latestAppBuild},
                   {"updateTitle", "Veltra " + options_.latestAppVersion},
                   {"updateContent", "Faster connects and fixes for the system proxy."},
                   {"isForce", false},
                   {"hasNewVersion", newer},
                   {"showDialog", newer},
                   {"appId", "veltra-windows"},
                   {"appUrl", "https://updates.veltra.test/windows/feed.json"}});
  }
  // Registers a fresh 48-character check token with a value-initialised QrCode and returns it in a
  // deep link.
  if (is("POST", "/v1/getLoginQrCode")) {
    const std::string checkToken = newToken();
    qrCodes_[checkToken] = QrCode{};
    return ok(json{{"checkToken", checkToken}, {"url", "veltra://qr-login?checkToken=" + checkToken}});
  }
  // Each poll counts one check. With a threshold of 3 and checks starting at zero, the third poll
  // approves the code for the fixed phone account and returns its userId. An unknown or already
  // used token reads as expired.
  if (is("POST", "/v1/checkLoginQrCode")) {
    const auto it = qrCodes_.find(text(body, "checkToken"));
    if (it == qrCodes_.end() || it->second.used) return ok(json{{"isExpired", true}, {"userId", 0}});
    if (++it->second.checks >= options_.qrApprovedAfterChecks && it->second.userId == 0) {
      // The "phone" that scans the code signs in as an e-mail account.
      User& phoneUser = userFor("email", "phone.user@veltra.test");
      phoneUser.email = "phone.user@veltra.test";
      it->second.userId = phoneUser.id;
    }
    return ok(json{{"isExpired", false}, {"userId", it->second.userId}});
  }
  // Sends nothing; it only checks that the address has an '@'.
  if (is("POST", "/v1/send_email_code")) {
    if (text(body, "email").find('@') == std::string::npos) return fail(1, "Invalid email address");
    return ok(nullptr);
  }
  // The code is compared with the configured emailCode before the password length and before the
  // account lookup. So a wrong code is reported even for an unknown address.
  if (is("POST", "/v1/user/forget_password")) {
    const std::string email = text(body, "email");
    if (text(body, "code") != options_.emailCode) return fail(1, "Verification code is incorrect");
    if (text(body, "password").size() < 6) return fail(1, "Password must be at least 6 characters");
    for (auto& [id, user] : users_) {
      if (user.loginType == "email" && user.account == email) {
        user.password = text(body, "password");
        return ok(nullptr);
      }
    }
    return fail(1, "No account with this email");
  }

  // Routes that need a signed-in account.
  static const char* const kTokenRoutes[] = {"/v1/user",
                                             "/v1/user/user_session",
                                             "/v1/user/kick_device",
                                             "/v1/message",
                                             "/v1/user/get_free_time",
                                             "/web/user/token",
                                             "/v2/user/enter_share_code",
                                             "/v2/vpn/node/list",
                                             "/vpn/node/config/v5",
                                             "/v1/vpn/node/auth",
                                             "/v1/user/report_traffic",
                                             "/v1/user/report_conn_telemetry"};
  // Only the path is checked here, not the method. GET /v2/vpn/node/list, for example, passes this
  // check and then falls through to the final return of nothing.
  bool tokenRoute = false;
  for (const char* path : kTokenRoutes) tokenRoute = tokenRoute || p == QLatin1String(path);
  if (!tokenRoute) return std::nullopt;

  // A local copy keeps session pointing at valid storage while the shared guest's session stands
  // in.
  Session fallback;
  // With requireAuth set, a request without a valid token gets an HTTP 401. Otherwise the shared
  // guest token is issued again whenever it is unset or no longer known, for example after it was
  // kicked.
  if (session == nullptr) {
    if (options_.requireAuth)
      return jsonReply(json{{"code", 401}, {"msg", "Unauthorized"}, {"data", nullptr}}, 401);
    // Without the check every request acts for one shared guest account.
    if (sharedGuestToken_.empty() || !isKnownToken(sharedGuestToken_)) {
      sharedGuestToken_ = issueGuestToken("local-backend-shared-guest");
    }
    fallback = tokens_.at(sharedGuestToken_);
    session = &fallback;
  }
  User* user = findUser(session->userId);
  if (user == nullptr) return jsonReply(json{{"code", 401}, {"msg", "Unauthorized"}, {"data", nullptr}}, 401);

  if (is("GET", "/v1/user")) return ok(userJson(*user, *session));
  // Lists every session of this user, with the token cut to its first 4 characters plus "****" and
  // the device given its eid. maxClient and ttl are fixed numbers here, and openSession does not
  // limit how many sessions exist.
  if (is("GET", "/v1/user/user_session")) {
    json list = json::array();
    for (const auto& [token, s] : tokens_) {
      if (s.userId != user->id) continue;
      json device = s.device;
      device["eid"] = s.eid;
      list.push_back(json{{"userId", s.userId},
                          {"token", token.substr(0, 4) + "****"},
                          {"createTime", s.createTime},
                          {"ttl", 2592000},
                          {"invalid", false},
                          {"role", user->loginType == "guest" ? "guest" : "member"},
                          {"level", user->level},
                          {"expireTime", user->level >= 1 ? json(user->expireTime) : json(nullptr)},
                          {"device", device}});
    }
    return ok(json{{"maxClient", 3}, {"list", list}});
  }
  // Erases this user's sessions with the given eid, but never the caller's own. eid defaults to -1
  // when missing, and the answer is success whether or not anything was erased.
  if (is("POST", "/v1/user/kick_device")) {
    const long long eid = integer(body, "eid", -1);
    for (auto it = tokens_.begin(); it != tokens_.end();) {
      it = it->second.userId == user->id && it->second.eid == eid && it->first != session->token
               ? tokens_.erase(it)
               : std::next(it);
    }
    return ok(nullptr);
  }
  if (is("GET", "/v1/message")) {
    // The three messages are dated relative to now: three days ago, one day ago, and now.
    const long long day = 86400000LL;
    const long long now = nowMs();
    return ok(json{{"list", json::array({
                                json{{"id", 3001},
                                     {"title", "Welcome to Veltra"},
                                     {"content", "Pick a server and tap connect."},
                                     {"url", nullptr},
                                     {"type", 0},
                                     {"createTime", now - 3 * day},
                                     {"isRead", false}},
                                json{{"id", 3002},
                                     {"title", "New servers in Singapore"},
                                     {"content", "Lower latency for South-East Asia."},
                                     {"url", "https://www.veltra.test/news/sg"},
                                     {"type", 1},
                                     {"createTime", now - day},
                                     {"isRead", false}},
                                json{{"id", 3003},
                                     {"title", "Premium trial"},
                                     {"content", "Try premium free for three days."},
                                     {"url", "https://www.veltra.test/premium"},
                                     {"type", 1},
                                     {"createTime", now},
                                     {"isRead", false}},
                            })}});
  }
  // One use per user. Later calls answer quantity 0, and userJson reports freeTime from then on.
  if (is("POST", "/v1/user/get_free_time")) {
    if (user->freeTimeTaken) return ok(json{{"quantity", 0}, {"time", 0}});
    user->freeTimeTaken = true;
    return ok(json{{"quantity", 1}, {"time", kFreeTimeMs}});
  }
  // The web token is not stored, so it is not a valid bearer token for these routes.
  if (is("POST", "/web/user/token")) {
    const std::string webToken = newToken().substr(0, 32);
    return ok(json{{"token", webToken},
                   {"recharge", "https://www.veltra.test/recharge?token=" + webToken},
                   {"help", "https://www.veltra.test/help"}});
  }
  // Accepts any other user's userNumber and refuses the caller's own. Nothing is recorded on
  // success.
  if (is("POST", "/v2/user/enter_share_code")) {
    const long long number = integer(body, "userNumber");
    for (const auto& [id, other] : users_) {
      if (other.userNumber == number && id != user->id) return ok(nullptr);
    }
    return fail(1, "Invalid share code");
  }
  // Every user gets the full list, premium nodes included; the level check happens only when a
  // configuration is fetched.
  if (is("POST", "/v2/vpn/node/list")) return ok(nodeList());
  if (is("POST", "/vpn/node/config/v5")) {
    const long long id = integer(body, "id");
    const NodeSpec* node = findNode(id);
    if (node == nullptr) return fail(1, "Node not found");
    // A level-0 user asking for node 103 or 105 (level 1) gets code 2.
    if (node->level > user->level) return fail(2, "This node needs a premium membership");
    return ok(json{{"config", nodeConfig(id)}});
  }
  // No level check, and the answer has no envelope. The password is the node's derived one, and it
  // expires one hour (3,600,000 ms) from now.
  if (is("POST", "/v1/vpn/node/auth")) {
    const long long id = integer(body, "nodeId");
    if (findNode(id) == nullptr) return fail(1, "Node not found");
    return jsonReply(json{{"code", 0},
                          {"nodeId", id},
                          {"username", "veltra-" + std::to_string(user->id)},
                          {"password", nodePassword(id)},
                          {"expireTime", nowMs() + 3600000}});
  }
  if (is("POST", "/v1/user/report_traffic")) {
    // The signature is HMAC-SHA256 under the bearer token of the user id and the report's members.
    std::string message = std::to_string(user->id);
    // For user 7 and a body with nodeId 103 and upload 10 only, the message is
    // "7|103|10|null|null|null|null|null". Strings go in raw and other values through dump(), so 1
    // and 1.0 sign differently.
    for (const char* key : {"nodeId", "upload", "download", "uptime", "timestamp", "nonce", "seq"}) {
      const auto it = body.find(key);
      message += "|";
      if (it == body.end() || it->is_null())
        message += "null";
      else if (it->is_string())
        message += it->get<std::string>();
      else
        message += it->dump();
    }
    const QByteArray expected = QMessageAuthenticationCode::hash(QByteArray::fromStdString(message),
                                                                 QByteArray::fromStdString(session->token),
                                                                 QCryptographicHash::Sha256)
                                    .toHex();
    // The expected signature is lowercase hex. Without a token, the key is the shared guest's
    // token.
    if (text(body, "sign") != expected.toStdString()) return fail(1, "Invalid sign");
    // A report sent twice counts once.
    if (reportNonces_.insert(text(body, "nonce")).second) trafficReports_.push_back(body);
    return ok(nullptr);
  }
  if (is("POST", "/v1/user/report_conn_telemetry")) {
    // Kept without any check; the answer has no data member.
    telemetry_.push_back(body);
    return jsonReply(json{{"code", 0}, {"msg", "success"}});
  }
  // Reached by a path that needs a session but comes with a method other than the one handled
  // above.
  return std::nullopt;
}

}  // namespace veltra::localbackend
