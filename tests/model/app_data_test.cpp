#include "model/app_data.h"

#include <gtest/gtest.h>

namespace veltra {
namespace {

std::vector<std::string> keysOf(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) {
    out.push_back(k);
  }
  return out;
}

TEST(AppDataModel, NewRecordDocument) {
  const Json j = AppData().toJson();
  EXPECT_EQ(
      keysOf(j),
      (std::vector<std::string>{
          "token",        "userData",      "userDevice",   "userSession",   "currentLocale",  "proxyPort",
          "autoConnect",  "startUp",       "background",   "installDay",    "selectNode",     "nodeList",
          "readMsgIds",   "protocol",      "bypasserType", "bypassAppList", "bypassSiteList", "bypassSubList",
          "routeAppList", "routeSiteList", "routeSubList"}));
  EXPECT_EQ(j["token"], "");
  EXPECT_EQ(j["proxyPort"], "20080");
  EXPECT_EQ(j["protocol"].dump(), R"({"type":0,"title":"Auto"})");
  EXPECT_EQ(
      j["selectNode"].dump(),
      R"({"id":-1,"name":"Auto Select","connAddress":"","connPort":0,"connSni":"","middle_delay":0,"delay":0,)"
      R"("area":"auto","desc":"","portrait":"","level":0,"pingValue":10000,"type":0})");
  EXPECT_EQ(j["userSession"].dump(), R"({"maxClient":null,"list":[]})");
}

TEST(AppDataModel, LoadRules) {
  const auto empty = AppData::fromJson(Json::object());
  EXPECT_FALSE(empty.token.has_value()) << "an absent token reads none";
  EXPECT_EQ(empty.proxyPort, "20080");
  EXPECT_EQ(empty.protocol, AppData::automaticProtocol()) << "an absent protocol reads as the automatic one";
  EXPECT_EQ(empty.selectNode, VpnNode::automatic());
  EXPECT_EQ(empty.userData, UserData());
  EXPECT_EQ(empty.userSession, UserSession());

  const auto numbers =
      AppData::fromJson(Json::parse(R"({"bypasserType": 1.9, "readMsgIds": [3, null, 5.0]})"));
  EXPECT_EQ(numbers.bypasserType, 1);
  EXPECT_EQ(numbers.readMsgIds, (std::vector<std::int64_t>{3, 0, 5}));

  const auto nulls = AppData::fromJson(Json::parse(
      R"({"token": null, "proxyPort": null, "protocol": null, "userData": null, "currentLocale": null, "autoConnect": null})"));
  EXPECT_FALSE(nulls.token.has_value());
  EXPECT_EQ(nulls.proxyPort, "20080");
  EXPECT_EQ(nulls.protocol, AppData::automaticProtocol());
  EXPECT_FALSE(nulls.autoConnect);

  const auto custom =
      AppData::fromJson(Json::parse(R"({"protocol": {"type": 2, "title": "Hysteria", "x": [1]}})"));
  EXPECT_EQ(custom.protocol.dump(), R"({"type":2,"title":"Hysteria","x":[1]})")
      << "an object is kept as stored";
  EXPECT_EQ(AppData::fromJson(Json::parse(R"({"protocol": "auto"})")).protocol, AppData::automaticProtocol());
}

TEST(AppDataModel, LegacyKeys) {
  const auto line =
      AppData::fromJson(Json::parse(R"({"selectLine": {"id": 4, "name": "Old"}, "lineList": [{"id": 4}]})"));
  EXPECT_EQ(line.selectNode.id, 4);
  EXPECT_EQ(line.selectNode.name, "Old");
  ASSERT_EQ(line.nodeList.size(), 1u);

  const auto both = AppData::fromJson(Json::parse(
      R"({"selectNode": {"id": 5}, "selectLine": {"id": 4}, "nodeList": null, "lineList": [{"id": 8}, {"id": 9}]})"));
  EXPECT_EQ(both.selectNode.id, 5);
  EXPECT_EQ(both.nodeList.size(), 2u) << "a null nodeList falls back to lineList";

  const Json written = line.toJson();
  EXPECT_FALSE(written.contains("selectLine"));
  EXPECT_FALSE(written.contains("lineList"));
  EXPECT_FALSE(written.contains("unknownKey"));
}

TEST(AppDataModel, WrongTypesMakeTheDocumentUnreadable) {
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
  const AppData back = AppData::fromJson(Json::parse(d.toJson().dump()));
  EXPECT_EQ(back, d);
}

}  // namespace
}  // namespace veltra
