#pragma once

// The default answers of the local backend: accounts, sessions, nodes and their configurations,
// messages, QR sign-in, usage reports and the geo-IP services, with realistic data.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veltra::localbackend {

struct JournalEntry;
struct Reply;

struct BackendOptions {
  bool requireAuth = true;                           // token routes answer 401 without a known token
  std::string controllerAddress = "127.0.0.1:9090";  // the stand-in core's controller in node configurations
  std::string controllerSecret;                      // empty: a random one per backend
  int mixedPort = 7890;                              // local proxy port in node configurations
  std::string proxyServer = "127.0.0.1";  // where the nodes' proxies point (the stand-in core's relay)
  int proxyServerPort = 18388;
  std::string publicIp = "203.0.113.45";  // the address every geo-IP source reports
  int latestAppBuild = 120;               // builds below this are offered an update
  std::string latestAppVersion = "1.2.0";
  int qrApprovedAfterChecks = 2;     // a QR code counts as scanned after this many checks
  std::string emailCode = "246810";  // the code "sent" by /v1/send_email_code
};

class BackendData {
 public:
  using json = nlohmann::ordered_json;

  // The free premium time granted once per account: one hour, in milliseconds (the client's unit).
  static constexpr long long kFreeTimeMs = 3600000;

  explicit BackendData(BackendOptions options);

  // The default reply of a route, or nothing when no route has that method and path.
  std::optional<Reply> handle(const JournalEntry& request);

  const BackendOptions& options() const { return options_; }
  const std::string& controllerSecret() const { return secret_; }

  // The node list as /v2/vpn/node/list answers it, and one node's core configuration.
  json nodeList() const;
  json nodeConfig(long long nodeId) const;
  // The node credential the backend hands out for a node (the password that replaces the placeholder).
  std::string nodePassword(long long nodeId) const;

  // Kill-switch answer body, replaceable by tests.
  json killSwitch = {{"useLegacyCore", false}, {"reason", ""}, {"notice", ""}, {"nextPollSeconds", 300}};

  // A token the backend accepts, for an account made for the purpose (of that membership level).
  std::string issueGuestToken(const std::string& deviceUuid, int level = 0);
  bool isKnownToken(const std::string& token) const { return tokens_.count(token) != 0; }
  void revokeAllTokens() { tokens_.clear(); }

  // What the backend has accepted.
  const std::vector<json>& trafficReports() const { return trafficReports_; }
  const std::vector<json>& telemetryBatches() const { return telemetry_; }

 private:
  struct User {
    long long id = 0;
    long long userNumber = 0;
    std::string loginType;
    std::string account;
    std::string email;
    std::string password;
    int level = 0;
    long long expireTime = 0;
    bool freeTimeTaken = false;
  };
  struct Session {
    std::string token;
    long long userId = 0;
    long long eid = 0;
    long long createTime = 0;
    json device;
  };
  struct QrCode {
    int checks = 0;
    long long userId = 0;
    bool used = false;
  };

  std::optional<Reply> route(const JournalEntry& request, const json& body, const Session* session);
  Reply login(const json& body);
  json userJson(const User& user, const Session& session) const;
  Session& openSession(long long userId, const json& device);
  User& userFor(const std::string& loginType, const std::string& account);
  User* findUser(long long id);
  std::string newToken();
  long long nowMs() const;

  BackendOptions options_;
  std::string secret_;
  std::map<long long, User> users_;
  std::map<std::string, Session> tokens_;
  std::map<std::string, QrCode> qrCodes_;
  std::set<std::string> reportNonces_;
  std::vector<json> trafficReports_;
  std::vector<json> telemetry_;
  std::string sharedGuestToken_;
  long long nextUserId_ = 10001;
  long long nextEid_ = 501;
};

}  // namespace veltra::localbackend
