/*
 * Tests a service that patches VPN config JSON using the app's saved state, and copies built-in
 * rule-set assets into a runtime folder. Each check reads back what the service leaves behind: the
 * patched document, the updated state, the saved preferences and the log. The fixture points the
 * logger and preference store into a temporary directory and installs a manual clock, so every
 * test starts from empty state. Saves the service schedules are written only when a test advances
 * that clock.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/app_logger.h"
#include "common/global_data.h"
#include "common/timer_source.h"
#include "services/config_transformer_service.h"
#include "veltra/test/qt_async.h"

using namespace veltra;
using Json = nlohmann::ordered_json;

namespace {

// Returns an empty array when the file cannot be opened, so comparing a missing copy against its
// asset fails as a mismatch instead of throwing.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class TransformerService : public ::testing::Test {
 protected:
  // Log text and stored preferences land under dir_, so they can be read back and are removed with
  // the directory; the manual clock means pending saves fire only when a test advances it.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    AppLogger::resetForTesting();
    AppLogger::initAt(QDir(dir_.path()).filePath("log"));
    GlobalData::setTimerSource(&clock_);
    GlobalData::resetForTesting();
    PreferenceStore::setSharedDirectory(QDir(dir_.path()).filePath("prefs"));
  }
  void TearDown() override {
    // GlobalData keeps a raw pointer to clock_, so it is detached before the fixture member is
    // destroyed.
    GlobalData::setTimerSource(nullptr);
    GlobalData::resetForTesting();
    AppLogger::resetForTesting();
  }
  QString log() const { return QString::fromUtf8(readAll(AppLogger::currentFilePath())); }
  // The stored app data may be a JSON string holding serialised JSON, or an object; both come back
  // as an object, and nothing stored gives a null Json.
  Json savedState() {
    std::optional<Json> v = GlobalData::preferences().value(PreferenceStore::kAppData);
    if (!v) {
      return Json();
    }
    return v->is_string() ? Json::parse(v->get<std::string>()) : *v;
  }

  QTemporaryDir dir_;
  ManualTimerSource clock_;
};

}  // namespace

TEST_F(TransformerService, ReadsTheSavedStateAndSavesANormalisedPort) {
  AppData& state = GlobalData::appDataForTesting();
  // Leading zeros: proxyPort() reports the raw "0020080" until a transform runs, then the document
  // gets 20080 and the state gets "20080".
  state.proxyPort = "0020080";
  state.bypasserType = 2;
  // a.example becomes the rule DOMAIN,a.example,PROXY, while "bad entry" is expected to be dropped
  // and logged.
  state.routeSiteList = {"a.example", "bad entry"};
  // The endpoint host is an IPv4 literal, so it becomes a /32 entry under tun's
  // route-exclude-address.
  ConfigTransformerService service([] { return QString("https://198.51.100.4:8443/api"); });
  EXPECT_EQ(service.proxyPort(), "0020080");
  QString out = service.transformConfig(R"({"tun":{"enable":true},"rules":[]})");
  Json doc = Json::parse(out.toStdString());
  EXPECT_EQ(doc["mixed-port"], 20080);
  EXPECT_EQ(doc["rules"], Json::array({"DOMAIN,a.example,PROXY"}));
  EXPECT_EQ(doc["tun"]["route-exclude-address"], Json::array({"198.51.100.4/32"}));
  EXPECT_EQ(service.proxyPort(), "20080");
  EXPECT_EQ(state.proxyPort, "20080");
  EXPECT_TRUE(GlobalData::hasPendingSave());
  // The save stays pending until the clock moves; 500 ms is enough for the stored state to show
  // the normalised port.
  clock_.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(savedState()["proxyPort"], "20080");
  EXPECT_TRUE(log().contains("Split-tunnel site entry left out of the rules: \"bad entry\""));
}

TEST_F(TransformerService, InputThatIsNotAnObjectGoesOnUnchanged) {
  ConfigTransformerService service;
  // Unparseable text and a JSON array both come back unchanged, but only the unparseable text logs
  // the error, so the count stays at 1.
  EXPECT_EQ(service.transformConfig("not json {"), "not json {");
  EXPECT_TRUE(log().contains("ERROR [VPN] Config is not JSON, skip patching: "));
  EXPECT_EQ(service.transformConfig("[1,2]"), "[1,2]");
  EXPECT_EQ(log().count("Config is not JSON"), 1);
  // A host that is not an address, or no endpoint at all: no exclude is added.
  ConfigTransformerService named([] { return QString("https://api.example.com"); });
  Json doc = Json::parse(named.transformConfig(R"({"tun":{"enable":true}})").toStdString());
  EXPECT_FALSE(doc["tun"].contains("route-exclude-address"));
}

TEST_F(TransformerService, InitSrsCopiesEveryRuleSetAndSetsTheFolder) {
  // The nested folder does not exist yet; initSrs is expected to create it.
  QString runtime = QDir(dir_.path()).filePath("runtime/nested");
  ConfigTransformerService service;
  service.setAssetFolderForTesting(VELTRA_RULE_SET_ASSETS);
  service.setRuntimeFolderForTesting(runtime);
  // Before the copy there is no folder: a rule-set definition cannot be made.
  GlobalData::appDataForTesting().bypasserType = 1;
  GlobalData::appDataForTesting().bypassSubList = {"google"};
  const QString singBox = R"({"route":{"rules":[]}})";
  // With bypasserType 1 and the "google" entry but no copied rule sets, the sing-box document is
  // returned untouched.
  EXPECT_EQ(service.transformConfig(singBox), singBox);
  veltra::test::runTask(service.initSrs());
  for (const RuleSetRow& row : builtInRuleSets()) {
    QString copy = QDir(runtime).filePath(row.path);
    EXPECT_EQ(readAll(copy), readAll(QDir(VELTRA_RULE_SET_ASSETS).filePath(row.path))) << row.path;
    EXPECT_FALSE(readAll(copy).isEmpty()) << row.path;
  }
  Json doc = Json::parse(service.transformConfig(singBox).toStdString());
  // Once copied, the rule-set path points at the runtime copy named after the list entry plus
  // ".srs".
  EXPECT_EQ(doc["route"]["rule_set"][0]["path"], QDir(runtime).filePath("google.srs").toStdString());
}

TEST_F(TransformerService, InitSrsStopsAtTheFirstMissingAsset) {
  QTemporaryDir assets;
  ASSERT_TRUE(assets.isValid());
  for (int i = 0; i < 3; ++i) {  // only the first three assets exist
    QFile f(QDir(assets.path()).filePath(builtInRuleSets()[i].path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  QString runtime = QDir(dir_.path()).filePath("rt");
  ConfigTransformerService service;
  service.setAssetFolderForTesting(assets.path());
  service.setRuntimeFolderForTesting(runtime);
  // The fourth asset is missing, so initSrs throws after three copies, yet the runtime folder is
  // still recorded.
  EXPECT_THROW(veltra::test::runTask(service.initSrs()), std::runtime_error);
  EXPECT_EQ(QDir(runtime).entryList(QDir::Files).size(), 3);
  EXPECT_EQ(service.ruleSetFolder(), runtime);  // later documents still name every chosen rule set
}
