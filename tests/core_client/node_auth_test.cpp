#include "services/node_auth_credential.h"
#include "services/node_auth_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltra {
namespace {

using json = nlohmann::json;
using Clock = NodeAuthCredential::Clock;
using namespace std::chrono_literals;

Clock::time_point at(std::int64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

TEST(NodeAuthCredential, ReadsTheBackendForms) {
  struct Case {
    const char* body;
    std::int64_t nodeId;
    std::optional<std::int64_t> expiryMs;
    const char* password;
  };
  const Case cases[] = {
      {R"({"node_id":"42","expire_time":1786712700123.9,"password":"p"})", 42, 1786712700123, "p"},
      {R"({"nodeId":null,"node_id":7,"password":"p"})", 7, std::nullopt, "p"},
      {R"({"nodeId":-3.7,"expireTime":"1786712700000","password":5})", -3, 1786712700000, ""},
      {R"({"nodeId":"x","expireTime":0,"password":"p"})", 0, std::nullopt, "p"},
      {R"({"nodeId":true,"expireTime":-5,"expire_time":99})", 0, std::nullopt, ""},
      {R"({"nodeId":1,"expireTime":"soon"})", 1, std::nullopt, ""},
      {R"([1,2])", 0, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto cred = NodeAuthCredential::fromJson(json::parse(c.body));
    EXPECT_EQ(cred.nodeId(), c.nodeId) << c.body;
    EXPECT_EQ(cred.password(), c.password) << c.body;
    if (c.expiryMs) {
      ASSERT_TRUE(cred.expiresAt()) << c.body;
      EXPECT_EQ(*cred.expiresAt(), at(*c.expiryMs)) << c.body;
    } else {
      EXPECT_FALSE(cred.expiresAt()) << c.body;
    }
  }
  EXPECT_THROW(NodeAuthCredential::fromJson(json::parse(R"({"expireTime":1e300,"password":"p"})")),
               std::out_of_range);
  EXPECT_THROW(NodeAuthCredential::fromJson(json::parse(R"({"expireTime":18446744073709551615})")),
               std::out_of_range);
}

TEST(NodeAuthStore, KeepsOnlyUsableCredentialsUnderTheirOwnNode) {
  const auto now = at(1786712700000);
  NodeAuthStore store;
  store.put(NodeAuthCredential(1, "soon", {}, now + 299s));
  store.put(NodeAuthCredential(2, "later", {}, now + 301s));
  store.put(NodeAuthCredential(3, "", {}, std::nullopt));
  store.put(NodeAuthCredential(9, "forever", {}, std::nullopt));  // asked for node 4, named 9
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.getUsable(1, now));
  EXPECT_EQ(store.size(), 2u);  // the expiring entry was dropped
  ASSERT_TRUE(store.getUsable(2, now));
  EXPECT_EQ(store.getUsable(2, now)->password(), "later");
  EXPECT_FALSE(store.getUsable(3, now));
  EXPECT_FALSE(store.getUsable(4, now));
  EXPECT_TRUE(store.getUsable(9, now + 100000h));
}

const QString kClash = QStringLiteral(
    R"({"proxies":[{"name":"a VELTRA_NODE_AUTH_TOKEN b","password":"VELTRA_NODE_AUTH_TOKEN","port":1,)"
    R"("nested":{"password":"VELTRA_NODE_AUTH_TOKEN"}},"VELTRA_NODE_AUTH_TOKEN"],"secret":"VELTRA_NODE_AUTH_TOKEN"})");

TEST(NodeAuthText, InjectReplacesOnlyWholeProxyMembers) {
  NodeAuthCredential cred(1, "s3cr\"t", {}, std::nullopt);
  EXPECT_TRUE(configContainsNodeAuthPlaceholder(kClash));
  EXPECT_EQ(
      injectNodeAuthToken(kClash, cred),
      QStringLiteral(R"({"proxies":[{"name":"a VELTRA_NODE_AUTH_TOKEN b","password":"s3cr\"t","port":1,)"
                     R"("nested":{"password":"VELTRA_NODE_AUTH_TOKEN"}},"VELTRA_NODE_AUTH_TOKEN"],)"
                     R"("secret":"VELTRA_NODE_AUTH_TOKEN"})"));
  // No password, no placeholder, another dialect, not JSON: unchanged, byte for byte.
  EXPECT_EQ(injectNodeAuthToken(kClash, NodeAuthCredential()), kClash);
  const QString singBox =
      QStringLiteral("{\n \"route\": {},\n \"outbounds\": [{\"password\": \"VELTRA_NODE_AUTH_TOKEN\"}]\n}");
  EXPECT_EQ(injectNodeAuthToken(singBox, cred), singBox);
  EXPECT_EQ(injectNodeAuthToken(QStringLiteral("proxies: VELTRA_NODE_AUTH_TOKEN"), cred),
            QStringLiteral("proxies: VELTRA_NODE_AUTH_TOKEN"));
}

TEST(NodeAuthText, RedactMasksPasswordAndPlaceholder) {
  const QString injected = QStringLiteral(R"({"proxies":[{"password":"pw","user":"pw","other":"x"},)"
                                          R"({"password":"VELTRA_NODE_AUTH_TOKEN"}]})");
  EXPECT_EQ(redactNodeAuthForDisk(injected, QStringLiteral("pw")),
            QStringLiteral(
                R"({"proxies":[{"password":"VELTRA_NODE_AUTH_REDACTED","user":"VELTRA_NODE_AUTH_REDACTED",)"
                R"("other":"x"},{"password":"VELTRA_NODE_AUTH_REDACTED"}]})"));
  const QString plain = QStringLiteral("{\n  \"proxies\": [{\"password\": \"pw\"}]\n}");
  EXPECT_EQ(redactNodeAuthForDisk(plain, QString()), plain);
  EXPECT_EQ(redactNodeAuthForDisk(plain, std::nullopt), plain);
  EXPECT_EQ(redactNodeAuthForDisk(plain, QStringLiteral("pw")),
            QStringLiteral(R"({"proxies":[{"password":"VELTRA_NODE_AUTH_REDACTED"}]})"));
}

// Every credential form of both dialects is masked in the disk copy; what the user needs to
// read it (servers, ports, names, the controller's address) stays.
TEST(NodeAuthText, TheDiskCopyMasksEveryCredentialOfBothDialects) {
  struct Case {
    const char* what;
    const char* config;
    std::vector<const char*> secrets;  // none of these may be left
    std::vector<const char*> kept;     // all of these must stay
  };
  const Case cases[] = {
      {"Clash inline passwords, uuid, keys, the controller secret",
       R"({"external-controller":"127.0.0.1:9090","secret":"ctl-s3cret","authentication":["me:inb0und"],)"
       R"("proxies":[{"name":"ss-a","type":"ss","server":"ss.example","port":8388,"password":"ss-pw-1"},)"
       R"({"name":"vl","type":"vless","server":"vl.example","uuid":"0b6e9c4e-1111-4c4e-9c4e-0b6e9c4e0001",)"
       R"("reality-opts":{"public-key":"PUBLICKEY","short-id":"ab"}},)"
       R"({"name":"hy","type":"hysteria2","password":"hy-pw","obfs-password":"obfs-pw","auth-str":"hy-auth"},)"
       R"({"name":"wg","type":"wireguard","private-key":"wg-priv","pre-shared-key":"wg-psk"},)"
       R"({"name":"sn","type":"snell","psk":"snell-psk","plugin-opts":{"password":"plug-pw"}},)"
       R"({"name":"ws","ws-opts":{"headers":{"Authorization":"Bearer hdr-tok"}}}]})",
       {"ctl-s3cret", "inb0und", "ss-pw-1", "0b6e9c4e-1111", "hy-pw", "obfs-pw", "hy-auth", "wg-priv",
        "wg-psk", "snell-psk", "plug-pw", "hdr-tok"},
       {"127.0.0.1:9090", "ss.example", "8388", "vl.example", "PUBLICKEY", "ss-a"}},
      {"Clash provider URLs",
       R"({"proxies":[],"proxy-providers":{"p":{"type":"http",)"
       R"("url":"https://sub.example/api/v1/subscribe?token=prov-tok&flag=clash","interval":3600}},)"
       R"("rule-providers":{"r":{"url":"https://user:rule-pw@rules.example/list.yaml"}}})",
       {"prov-tok", "rule-pw"},
       {"sub.example/api/v1/subscribe", "rules.example/list.yaml", "3600"}},
      {"sing-box outbounds, injected or inline, and its controller",
       R"({"route":{"final":"proxy"},"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090",)"
       R"("secret":"sb-ctl"}},"inbounds":[{"type":"mixed","users":[{"username":"u","password":"in-pw"}]}],)"
       R"("outbounds":[{"type":"shadowsocks","server":"sb.example","server_port":443,"password":"sb-pw"},)"
       R"({"type":"vless","uuid":"aa11bb22-cc33-dd44-ee55-ff6600000000","tls":{"enabled":true}},)"
       R"({"type":"trojan","password":"VELTRA_NODE_AUTH_TOKEN"},{"type":"hysteria2","obfs":{"type":"salamander",)"
       R"("password":"sb-obfs"}},{"type":"wireguard","private_key":"sb-wg","peers":[{"pre_shared_key":"sb-psk"}]}]})",
       {"sb-ctl", "in-pw", "sb-pw", "aa11bb22", "VELTRA_NODE_AUTH_TOKEN", "sb-obfs", "sb-wg", "sb-psk"},
       {"sb.example", "443", "127.0.0.1:9090", "salamander"}},
      {"a proxy's authorization header, plugin options in a text, a single-slash address, tokens in paths",
       R"({"proxies":[{"name":"h","type":"http","server":"h.example","port":8080,)"
       R"("headers":{"Proxy-Authorization":"Basic cHJveHk6cGFzcw==","Cookie":"sid=ck-val"}}],)"
       R"("route":{"rule_set":[{"tag":"r","url":"https:/u:single-pw@rules.example/list.srs"},)"
       R"({"tag":"s","url":"https://sub.example/api/v1/client/subscribe/sub-path-tok"},)"
       R"({"tag":"t","url":"https://cdn.example/s/3f9a1c7e5b2d4f6a8c0e1b3d5f7a9c1e/rules.srs"}]},)"
       R"("outbounds":[{"type":"shadowsocks","server":"s.example","plugin":"obfs-local",)"
       R"("plugin_opts":"obfs=http;obfs-host=cdn.example;password=plug-opt\\;pw;mode=x"},)"
       R"({"type":"direct","tag":"check","url":"http://www.gstatic.com/generate_204"}]})",
       {"cHJveHk6cGFzcw", "ck-val", "single-pw", "sub-path-tok", "3f9a1c7e5b2d4f6a8c0e1b3d5f7a9c1e",
        "plug-opt"},
       {"h.example", "rules.example/list.srs", "sub.example/api/v1/client/subscribe/", "cdn.example/s/",
        "rules.srs", "obfs=http;obfs-host=cdn.example;password=", ";mode=x",
        "http://www.gstatic.com/generate_204", "Proxy-Authorization"}},
      {"the injected password wherever it stands",
       R"({"route":{},"outbounds":[{"type":"trojan","server":"t.example","note":"inj-pw"}],)"
       R"("proxies":[{"name":"x","password":"inj-pw"}]})",
       {"inj-pw"},
       {"t.example"}},
  };
  for (const Case& c : cases) {
    const std::string out =
        maskConfigForDisk(QString::fromUtf8(c.config), QStringLiteral("inj-pw")).toStdString();
    for (const char* secret : c.secrets) {
      EXPECT_EQ(out.find(secret), std::string::npos) << c.what << ": " << secret << " in " << out;
    }
    for (const char* kept : c.kept) {
      EXPECT_NE(out.find(kept), std::string::npos) << c.what << ": " << kept << " lost in " << out;
    }
    EXPECT_NE(out.find("VELTRA_NODE_AUTH_REDACTED"), std::string::npos) << c.what;
    EXPECT_TRUE(nlohmann::ordered_json::accept(out)) << c.what;
  }
  // Without an injected password the inline ones go all the same; what cannot be read as a
  // document is not copied at all.
  const std::string plain =
      maskConfigForDisk(QStringLiteral("{\n  \"proxies\": [{\"password\": \"pw\"}]\n}"), std::nullopt)
          .toStdString();
  EXPECT_EQ(plain.find("\"pw\""), std::string::npos) << plain;
  EXPECT_EQ(maskConfigForDisk(QStringLiteral("proxies:\n  - password: clear"), std::nullopt),
            QStringLiteral("{}"));
}

}  // namespace
}  // namespace veltra
