#include "services/node_auth_credential.h"
#include "services/node_auth_store.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veltra
