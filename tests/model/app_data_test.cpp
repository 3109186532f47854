/*
 * Pins down how AppData reads and writes its persisted JSON document. toJson must write a fixed
 * key order with fixed defaults. fromJson fills absent or null members with defaults, cuts reals
 * down to integers, accepts the legacy selectLine and lineList keys, and throws JsonTypeError on a
 * wrong type. toJsonText must produce exactly the text of toJson().dump(), including its refusal
 * of invalid UTF-8, and the sealing and store variants are compared against the same
 * tree-then-dump result, with awkwardRecord supplying the edge values.
 */
#include "model/app_data.h"

#include "common/preference_store.h"
#include "common/token_seal.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace veltra {
namespace {

// Keys come back in the object's iteration order, so the comparison below checks their order as
// well as their names.
std::vector<std::string> keysOf(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) {
    out.push_back(k);
  }
  return out;
}

TEST(AppDataModel, NewRecordDocument) {
  const Json j = AppData().toJson();
  // The list fixes both which keys are written and their order.
  EXPECT_EQ(
      keysOf(j),
      (std::vector<std::string>{
          "token",        "userData",      "userDevice",   "userSession",   "currentLocale",  "proxyPort",
          "autoConnect",  "startUp",       "background",   "installDay",    "selectNode",     "nodeList",
          "readMsgIds",   "protocol",      "bypasserType", "bypassAppList", "bypassSiteList", "bypassSubList",
          "routeAppList", "routeSiteList", "routeSubList"}));
  EXPECT_EQ(j["token"], "");
  // proxyPort is written as text, not as a number; a numeric proxyPort is refused when read.
  EXPECT_EQ(j["proxyPort"], "20080");
  EXPECT_EQ(j["protocol"].dump(), R"({"type":0,"title":"Auto"})");
  EXPECT_EQ(
      j["selectNode"].dump(),
      R"({"id":-1,"name":"Auto Select","connAddress":"","connPort":0,"connSni":"","middle_delay":0,"delay":0,)"
      R"("area":"auto","desc":"","portrait":"","level":0,"pingValue":10000,"type":0})");
  // maxClient is written as null when unset, and the session list starts empty.
  EXPECT_EQ(j["userSession"].dump(), R"({"maxClient":null,"list":[]})");
}

TEST(AppDataModel, LoadRules) {
  // An empty object reads as a default record, with every absent member at its default value.
  const auto empty = AppData::fromJson(Json::object());
  EXPECT_FALSE(empty.token.has_value()) << "an absent token reads none";
  EXPECT_EQ(empty.proxyPort, "20080");
  EXPECT_EQ(empty.protocol, AppData::automaticProtocol()) << "an absent protocol reads as the automatic one";
  EXPECT_EQ(empty.selectNode, VpnNode::automatic());
  EXPECT_EQ(empty.userData, UserData());
  EXPECT_EQ(empty.userSession, UserSession());

  const auto numbers =
      AppData::fromJson(Json::parse(R"({"bypasserType": 1.9, "readMsgIds": [3, null, 5.0]})"));
  // 1.9 is cut to 1; in readMsgIds the null element reads as 0 and 5.0 reads as 5.
  EXPECT_EQ(numbers.bypasserType, 1);
  EXPECT_EQ(numbers.readMsgIds, (std::vector<std::int64_t>{3, 0, 5}));

  const auto nulls = AppData::fromJson(Json::parse(
      R"({"token": null, "proxyPort": null, "protocol": null, "userData": null, "currentLocale": null, "autoConnect": null})"));
  EXPECT_FALSE(nulls.token.has_value());
  EXPECT_EQ(nulls.proxyPort, "20080");
  EXPECT_EQ(nulls.protocol, AppData::automaticProtocol());
  // A null autoConnect reads as false instead of failing.
  EXPECT_FALSE(nulls.autoConnect);

  const auto custom =
      AppData::fromJson(Json::parse(R"({"protocol": {"type": 2, "title": "Hysteria", "x": [1]}})"));
  EXPECT_EQ(custom.protocol.dump(), R"({"type":2,"title":"Hysteria","x":[1]})")
      << "an object is kept as stored";
  // A protocol that is not an object, such as the text auto, falls back to the automatic protocol.
  EXPECT_EQ(AppData::fromJson(Json::parse(R"({"protocol": "auto"})")).protocol, AppData::automaticProtocol());
}

TEST(AppDataModel, LegacyKeys) {
  const auto line =
      AppData::fromJson(Json::parse(R"({"selectLine": {"id": 4, "name": "Old"}, "lineList": [{"id": 4}]})"));
  // With only the legacy keys present, selectLine fills selectNode and lineList fills nodeList.
  EXPECT_EQ(line.selectNode.id, 4);
  EXPECT_EQ(line.selectNode.name, "Old");
  ASSERT_EQ(line.nodeList.size(), 1u);

  const auto both = AppData::fromJson(Json::parse(
      R"({"selectNode": {"id": 5}, "selectLine": {"id": 4}, "nodeList": null, "lineList": [{"id": 8}, {"id": 9}]})"));
  // When both keys are present, the current selectNode wins over selectLine.
  EXPECT_EQ(both.selectNode.id, 5);
  EXPECT_EQ(both.nodeList.size(), 2u) << "a null nodeList falls back to lineList";

  // Writing never emits the legacy keys or keys the model does not know, so a loaded legacy
  // document is written back under the current names.
  const Json written = line.toJson();
  EXPECT_FALSE(written.contains("selectLine"));
  EXPECT_FALSE(written.contains("lineList"));
  EXPECT_FALSE(written.contains("unknownKey"));
}

TEST(AppDataModel, WrongTypesMakeTheDocumentUnreadable) {
  // Each document has exactly one member of the wrong type and none is coerced, not even an
  // integer proxyPort, a real too large for int64, or an integer beyond 64 bits.
  const std::vector<const char*> bad = {
      R"({"autoConnect": "yes"})",
      R"({"proxyPort": 20080})",
      R"({"token": 1})",
      R"({"bypassSiteList": ["a", 1]})",
      R"({"bypassSubList": "a"})",
      R"({"nodeList": [1]})",
      R"({"readMsgIds": ["1"]})",
      R"({"bypasserType": 1e300})",
      R"({"selectNode": []})",
      R"({"userData": {"id": "x"}})",
      R"({"selectLine": {"id": "x"}})",
      R"({"readMsgIds": [18446744073709551616]})",
  };
  for (const char* doc : bad) {
    EXPECT_THROW(AppData::fromJson(Json::parse(doc)), JsonTypeError) << doc;
  }
  // A document that is not an object fails as a whole.
  EXPECT_THROW(AppData::fromJson(Json::array()), JsonTypeError);
}

TEST(AppDataModel, RoundTrip) {
  AppData d;
  d.token = "secret";
  d.userData.id = 42;
  d.userData.level = 1;
  d.userDevice.uuid = "dev-1";
  d.currentLocale = "ru";
  d.proxyPort = "7890";
  d.autoConnect = true;
  d.installDay = "2025-01-02";
  VpnNode n;
  n.id = 3;
  n.name = "Frankfurt";
  n.area = "DE";
  n.protocolType = "tuic";
  d.nodeList = {n, VpnNode::automatic()};
  d.selectNode = n;
  d.readMsgIds = {1, 2};
  d.protocol = Json{{"type", 1}, {"title", "TCP"}};
  d.bypasserType = 2;
  d.routeSiteList = {"example.com"};
  d.bypassAppList = {"a.exe"};
  // Goes through text and a fresh parse, so the comparison covers the serialized form and not just
  // the tree.
  const AppData back = AppData::fromJson(Json::parse(d.toJson().dump()));
  EXPECT_EQ(back, d);
}

// Texts that dump() escapes or keeps, numbers at their edges, absent values and empty lists.
AppData awkwardRecord() {
  AppData d;
  d.token = std::nullopt;
  d.userData.token = "tok\"en\\ with \b\f\n\r\t";
  d.userData.id = std::numeric_limits<std::int64_t>::min();
  d.userData.eid = std::numeric_limits<std::int64_t>::max();
  static const char controls[] = "ctl \x01\x1f del \x7f nul \0 end";
  // The length comes from sizeof minus the terminator, so the embedded NUL and the text after it
  // stay in the string.
  d.userData.displayName = std::string(controls, sizeof controls - 1);
  d.userData.earn = 0.1;
  d.userData.havePassword = false;
  d.userDevice.lat = -1e300;
  d.userDevice.lon = 12.0;
  d.userDevice.city = "K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF \xED\x9F\xBF";
  d.currentLocale = "";
  d.protocol = Json{{"type", 2}, {"title", "UDP \"q\""}, {"extra", Json::array({1.5, nullptr})}};
  UserSessionItem item;
  item.token = "";
  item.device = SessionDevice{};
  d.userSession.list = {item, UserSessionItem{}};
  VpnNode a;
  a.protocolType = "vless";
  a.name = std::nullopt;
  VpnNode b;
  b.type = -3;
  b.desc = "\xE4\xB8\xAD\xE6\x96\x87 / \"slash\" \\";
  d.nodeList = {a, b, VpnNode::automatic()};
  d.selectNode = b;
  d.readMsgIds = {0, -1};
  return d;
}

TEST(AppDataText, TheTextIsTheTreesDumpWithoutTheTree) {
  // Checks byte-for-byte equality with the tree's dump for both a default and an awkward record,
  // then confirms that the text parses back to the same record.
  EXPECT_EQ(AppData().toJsonText(), AppData().toJson().dump());
  const AppData d = awkwardRecord();
  EXPECT_EQ(d.toJsonText(), d.toJson().dump());
  EXPECT_EQ(AppData::fromJson(Json::parse(d.toJsonText())), d);
}

TEST(AppDataText, TextThatIsNotUtf8IsRefusedAsDumpRefusesIt) {
  const char* cases[] = {
      "\xC0\x80",          // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\x80",              // a lone continuation
      "ok \xE2\x82",       // cut short at the end
      "\xE2\x82x",         // cut short inside
  };
  for (const char* bad : cases) {
    // Labels each failure with the offending bytes.
    SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
    AppData d;
    d.nodeList.push_back(VpnNode{});
    d.nodeList.back().name = bad;
    // Both paths must refuse: dump throws nlohmann's type_error, and toJsonText throws the
    // project's JsonTypeError.
    EXPECT_THROW((void)d.toJson().dump(), nlohmann::json::type_error);
    EXPECT_THROW((void)d.toJsonText(), JsonTypeError);
  }
}

// Seals by tagging; one token it cannot seal.
class TagSealer : public TokenSealer {
 public:
  // open returns nothing because these tests only seal.
  bool available() const override { return true; }
  std::optional<std::string> seal(const std::string& plain) const override {
    // This single refusal lets the test cover a sealer that declines a token.
    if (plain == "unsealable") return std::nullopt;
    return "sealed(" + plain + ")";
  }
  std::optional<std::string> open(const std::string&) const override { return std::nullopt; }
};

TEST(AppDataText, TheSealedTextIsTheSealedTreesDump) {
  TagSealer sealer;
  AppData d = awkwardRecord();
  d.token = "bearer-1";
  d.userData.token = "unsealable";
  UserSessionItem item;
  item.token = "session-2";
  d.userSession.list.push_back(item);
  // Runs once with TagSealer and once with the platform sealer; for each, sealedStateText must
  // equal sealing the tree with sealTokens and then dumping it.
  for (const TokenSealer* s : {static_cast<const TokenSealer*>(&sealer), &TokenSealer::platform()}) {
    Json tree = d.toJson();
    tokenseal::sealTokens(tree, *s);
    EXPECT_EQ(tokenseal::sealedStateText(d, *s), tree.dump());
  }
  // The top-level token must not appear in plain form followed by a closing quote, so it was
  // written sealed.
  EXPECT_EQ(tokenseal::sealedStateText(d, sealer).find("bearer-1\""), std::string::npos);
}

TEST(AppDataText, AStoreMemberGivenAsTextKeepsItsPlaceAndReadsBack) {
  QTemporaryDir dir;
  PreferenceStore store(dir.path());
  ASSERT_TRUE(store.open());
  const AppData d = awkwardRecord();
  ASSERT_TRUE(store.setValue("first", 1));
  // The app data sits between two other members so the test can check that it keeps its position.
  ASSERT_TRUE(store.setValue(PreferenceStore::kAppData, d.toJson()));
  ASSERT_TRUE(store.setValue("last", "x"));
  const std::string asTree = store.serialize();
  // Replacing the tree with the same record given as text must leave the serialized store
  // unchanged.
  ASSERT_TRUE(store.setValueText(PreferenceStore::kAppData, d.toJsonText()));
  EXPECT_EQ(store.serialize(), asTree);
  EXPECT_EQ(store.value(PreferenceStore::kAppData), d.toJson());

  // A second store opened on the same directory must read back the same content, with the app data
  // parsing to the original record.
  PreferenceStore reopened(dir.path());
  ASSERT_TRUE(reopened.open());
  EXPECT_EQ(reopened.serialize(), asTree);
  EXPECT_EQ(AppData::fromJson(*reopened.value(PreferenceStore::kAppData)), d);

  // A value set as a tree again replaces the text, and a removed one leaves nothing behind.
  ASSERT_TRUE(store.setValue(PreferenceStore::kAppData, Json::object()));
  // The member is stored under the key app_data and stays between first and last.
  EXPECT_EQ(store.serialize(), R"({"first":1,"app_data":{},"last":"x"})");
  ASSERT_TRUE(store.setValueText(PreferenceStore::kAppData, "[1]"));
  // Removing a value that was set as text drops the key entirely.
  ASSERT_TRUE(store.remove(PreferenceStore::kAppData));
  EXPECT_EQ(store.serialize(), R"({"first":1,"last":"x"})");
}

}  // namespace
}  // namespace veltra
