// The application's readers of outside text against the nested-input table: backend answers of
// every content type, the saved state, the settings file, the service's answers, the node
// configuration, and the local backend's journal. Each refuses with a clear result, no crash.
#include "channel/windows_service_client.h"
#include "common/app_logger.h"
#include "common/app_settings.h"
#include "common/preference_store.h"
#include "http/http_client.h"
#include "services/api_endpoint_resolver.h"
#include "services/config_transformer_core.h"
#include "services/node_auth_credential.h"
#include "services/vpn_connection_service.h"
#include "utils/google_token_exchange.h"
#include "veltra/local_backend/local_backend.h"
#include "veltra/test/nested_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace veltra {
namespace {

using test::kNestedDepths;
using test::nestedArrays;
using test::nestedMember;
using test::nestedObjects;
using ::testing::HasSubstr;

// Copies the text into a QByteArray with an explicit length, so the size comes from the string
// rather than from a terminating NUL. The cast is needed because size() is unsigned and qsizetype
// is signed.
QByteArray bytes(const std::string& text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// The unnested healthy body must pass the probe check first, so each refusal below comes from
// nesting alone.
TEST(NestedReadersTest, BackendAnswersOfEveryContentTypeAreRefused) {
  const std::string healthy = R"("code":0,"data":{"ip":"203.0.113.7"})";
  ASSERT_TRUE(ApiEndpointResolver::isHealthyProbeBody(
      DecodedBody::fromText(QString::fromStdString("{" + healthy + "}"))));
  for (const auto& row : kNestedDepths) {
    SCOPED_TRACE(row.name);
    const std::string body = nestedMember(row.depth, healthy);
    // decode returns no value for a JSON content type whose body is too deep.
    EXPECT_FALSE(HttpClient::decode(bytes(body), QStringLiteral("application/json")).has_value());
    EXPECT_FALSE(
        HttpClient::decode(bytes(nestedObjects(row.depth)), QStringLiteral("text/json")).has_value());
    // A health probe answered as text/plain is read with the same bound.
    const auto asText = HttpClient::decode(bytes(body), QStringLiteral("text/plain"));
    // text/plain decoding does yield a value, so the depth refusal here has to come from
    // isHealthyProbeBody.
    ASSERT_TRUE(asText.has_value());
    EXPECT_FALSE(ApiEndpointResolver::isHealthyProbeBody(*asText));
  }
}

// A nested preferences file must not stop the store. open() leaves the store without the token,
// one file matching preferences.json.unreadable-* is left beside it, and writes still work.
TEST(NestedReadersTest, ANestedSavedStateIsSetAsideAndTheStoreOpensEmpty) {
  for (const auto& row : kNestedDepths) {
    SCOPED_TRACE(row.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The logger is pointed into this iteration's temporary directory and reset at the end of the
    // iteration, before QTemporaryDir removes that directory.
    AppLogger::initAt(dir.path() + "/log");
    {
      QFile file(dir.path() + "/preferences.json");
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(bytes(nestedMember(row.depth, R"("token":"t")")));
    }
    PreferenceStore store(dir.path());
    store.open();
    EXPECT_FALSE(store.value("token").has_value());
    const QStringList aside = QDir(dir.path()).entryList({"preferences.json.unreadable-*"}, QDir::Files);
    EXPECT_EQ(aside.size(), 1);
    // After setting the bad file aside, the store still accepts and keeps a new value.
    EXPECT_TRUE(store.setValue("token", Json("fresh")));
    AppLogger::resetForTesting();
  }
}

// One temporary directory and one logger serve all rows, and the settings file is rewritten for
// each row.
TEST(NestedReadersTest, SettingsFilesServiceAnswersAndJournalBodiesAreRefused) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  AppLogger::initAt(dir.path() + "/log");
  for (const auto& row : kNestedDepths) {
    SCOPED_TRACE(row.name);
    const QString path = dir.path() + "/veltra_settings.json";
    {
      QFile file(path);
      // Truncate drops the previous row's text, since rows differ in length.
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(bytes(nestedMember(row.depth, R"("backend":{"candidates":["https://a.example"]})")));
    }
    QString problem;
    // load reports failure through its bool result and the reason through problem.
    EXPECT_FALSE(AppSettings::load(path, &problem));
    // The largest is refused by its size before it is read.
    EXPECT_EQ(problem, row.depth < 100000 ? QStringLiteral("settings file is not a JSON object")
                                          : QStringLiteral("settings file cannot be read"));

    // The helper answer says ok:true, but the nesting must turn it into ok false with the generic
    // message.
    const HelperRpcResponse answer =
        HelperRpcResponse::fromJsonLine(nestedMember(row.depth, R"("id":"1","ok":true,"error":null)"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, QStringLiteral("invalid helper response"));

    // The token answer parser reports its refusal by throwing TokenExchangeError.
    EXPECT_THROW(oauth::GoogleTokenExchange::parseAnswer(bytes(nestedMember(row.depth, R"("id_token":"t")"))),
                 oauth::TokenExchangeError);

    localbackend::JournalEntry entry;
    entry.body = bytes(nestedArrays(row.depth));
    // json() is expected to give the library's discarded value, rather than throw, for a body that
    // is too deep.
    EXPECT_TRUE(entry.json().is_discarded());
  }
  AppLogger::resetForTesting();
}

// Node configurations at or past kMaxConfigDepth must read as TUN off and come back unchanged from
// the TUN and auth rewrites. Shallower ones must be read and rewritten.
TEST(NestedReadersTest, NestedNodeConfigurationsAreLeftAsTheyCame) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  AppLogger::initAt(dir.path() + "/log");
  for (const auto& row : kNestedDepths) {
    SCOPED_TRACE(row.name);
    const QString config = QString::fromStdString(
        nestedMember(row.depth, R"("tun":{"enable":true},"proxies":[{"password":"{{NODE_AUTH}}"}])"));
    // The check is inclusive at the bound, so a depth equal to kMaxConfigDepth counts as deep.
    const bool deep = row.depth >= kMaxConfigDepth;
    EXPECT_EQ(VpnConnectionService::_isTunEnabled(config), !deep);
    const QString disabled = VpnConnectionService::_disableTunConfig(config);
    if (deep) {
      EXPECT_EQ(disabled, config);
      // The map replaces {{NODE_AUTH}} with "pw", but the deep configuration must come back still
      // holding the placeholder.
      EXPECT_EQ(_rewriteProxyAuthFields(config, {{QStringLiteral("{{NODE_AUTH}}"), QStringLiteral("pw")}}),
                config);
    } else {
      // For a readable configuration, disabling must really turn TUN off when the result is read
      // back.
      EXPECT_FALSE(VpnConnectionService::_isTunEnabled(disabled));
    }
  }
  // The refusals must also reach the log file, as the depth message naming 256.
  QFile log(AppLogger::currentFilePath());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_THAT(log.readAll().toStdString(), HasSubstr("JSON nested deeper than 256 levels"));
  AppLogger::resetForTesting();
}

}  // namespace
}  // namespace veltra
