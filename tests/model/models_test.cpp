/*
 * Checks the JSON readers and writers of the account, device, session, node and message models
 * against hand-written documents. Table-driven cases show which fields a reader coerces leniently
 * and which throw JsonTypeError on a wrong JSON type. A numeric string or a fraction becomes an
 * integer, and an unparsable string or null becomes 0. Other tests fix the exact key order and
 * default values each writer emits. keysOf and expectRoundTrip are shared helpers: the first lists
 * an object's keys in iteration order, the second reads, writes and rereads a document.
 */
#include "model/account_extras.h"
#include "model/message_data.h"
#include "model/user_data.h"
#include "model/user_device.h"
#include "model/user_session.h"
#include "model/vpn_node.h"

#include <gtest/gtest.h>

namespace veltra {
namespace {

// Collects keys in the order Json iterates them; comparing the result with a fixed list checks
// writer key order, which works only because Json keeps insertion order (the expected orders below
// are not alphabetical).
std::vector<std::string> keysOf(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) {
    out.push_back(k);
  }
  return out;
}

// Reads T from text, writes it, and checks two things. Rereading the written Json gives an equal
// object, so T needs operator== and every written field must read back. Writing that object again
// gives identical Json, so the writer's output is a fixed point of the reader. Input keys T does
// not model are dropped on the first read and never reach the comparison.
template <typename T>
void expectRoundTrip(const char* json) {
  const T first = T::fromJson(Json::parse(json));
  const Json written = first.toJson();
  // The dump in the failure message shows which written document failed to read back equal.
  EXPECT_EQ(T::fromJson(written), first) << written.dump();
  EXPECT_EQ(T::fromJson(written).toJson(), written);
}

TEST(UserDataModel, LenientAndStrictFields) {
  // fails marks inputs that must throw; level and earn are checked only for the rows that read.
  struct Case {
    const char* json;
    bool fails;
    std::int64_t level;
    double earn;
  };
  // level is lenient: "3" reads as 3, null and "gold" fall back to 0, and 2.7 truncates to 2. earn
  // takes a number or a numeric string. id, havePassword and email are strict and throw on the
  // wrong JSON type. An expireTime of 1e300, far outside a 64-bit integer, throws too.
  const std::vector<Case> cases = {
      {R"({"level": "3"})", false, 3, 0},       {R"({"level": null})", false, 0, 0},
      {R"({"level": "gold"})", false, 0, 0},    {R"({"level": 2.7, "earn": "1.5"})", false, 2, 1.5},
      {R"({"earn": 4})", false, 0, 4},          {R"({"id": "12"})", true, 0, 0},
      {R"({"havePassword": 1})", true, 0, 0},   {R"({"email": 5})", true, 0, 0},
      {R"({"expireTime": 1e300})", true, 0, 0},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags each failure with the row's JSON, since inside the loop nothing else tells
    // which row failed.
    SCOPED_TRACE(c.json);
    if (c.fails) {
      EXPECT_THROW(UserData::fromJson(Json::parse(c.json)), JsonTypeError);
      continue;
    }
    const auto u = UserData::fromJson(Json::parse(c.json));
    EXPECT_EQ(u.level, c.level);
    EXPECT_DOUBLE_EQ(u.earn, c.earn);
  }
  // A top-level array, not an object, is rejected with the same error type.
  EXPECT_THROW(UserData::fromJson(Json::array()), JsonTypeError);
}

TEST(UserDataModel, WriterOrderAndRoundTrip) {
  const UserData fresh;
  // A default UserData writes every key: the optional fields write null, while level, agentNum and
  // freeTime write 0 and earn writes 0.0. This shows those four are plain values with defaults,
  // earn being a double.
  EXPECT_EQ(
      fresh.toJson().dump(),
      R"({"token":null,"id":null,"eid":null,"userNumber":null,"username":null,"email":null,"phone":null,)"
      R"("displayName":null,"avatar":null,"havePassword":null,"role":null,"level":0,"vipType":null,)"
      R"("expireTime":null,"status":null,"agentNum":0,"freeTime":0,"earn":0.0})");
  // earn comes first and level is a string, so neither the input order nor the lenient typing
  // survives: after one write the document is canonical, as the second round-trip check requires.
  // "extra" is unknown and dropped.
  expectRoundTrip<UserData>(
      R"({"earn": 2.5, "token": "t", "id": 5, "eid": 9, "userNumber": 1001, "username": "u", "email": "e@x",
          "havePassword": true, "role": "guest", "level": "2", "expireTime": 1786712700000, "status": 1,
          "agentNum": 3, "freeTime": 60, "extra": {"ignored": true}})");
}

TEST(UserDeviceModel, AllKeysInOrder) {
  const UserDevice fresh;
  // A fresh device writes all 22 keys in this fixed order.
  const Json j = fresh.toJson();
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"model",
                                                 "osVersion",
                                                 "language",
                                                 "deviceCountryCode",
                                                 "brand",
                                                 "osType",
                                                 "appVersionName",
                                                 "appVersionCode",
                                                 "osName",
                                                 "ipAddress",
                                                 "isp",
                                                 "countryCode",
                                                 "country",
                                                 "region",
                                                 "city",
                                                 "deviceName",
                                                 "deviceCountry",
                                                 "uuid",
                                                 "packageName",
                                                 "flavor",
                                                 "lat",
                                                 "lon"}));
  EXPECT_EQ(j["model"], "") << "a new record has an empty model";
  EXPECT_TRUE(j["deviceCountry"].is_null());
  EXPECT_EQ(j["lat"], 0.0);
  // A stored record without model reads none, unlike the fresh default of an empty string; an
  // integer lat of 1 reads as a double and a missing lon reads 0.
  const auto stored = UserDevice::fromJson(Json::parse(R"({"uuid": "abc", "lat": 1})"));
  EXPECT_FALSE(stored.model.has_value()) << "a stored record without model reads none";
  EXPECT_DOUBLE_EQ(stored.lat, 1.0);
  EXPECT_DOUBLE_EQ(stored.lon, 0.0);
  expectRoundTrip<UserDevice>(
      R"({"model": "Windows 11 Pro", "appVersionCode": 12, "uuid": "u-1", "lat": 52.5, "lon": 13.4})");
  // lat is strict: a string throws even when it holds a number, unlike UserData's level.
  EXPECT_THROW(UserDevice::fromJson(Json::parse(R"({"lat": "52"})")), JsonTypeError);
}

TEST(UserSessionModel, ListRulesAndDevice) {
  // list is required: absent, null, a non-object element, or an element whose device is not an
  // object all throw; only an array of objects, possibly empty, is accepted.
  EXPECT_THROW(UserSession::fromJson(Json::parse(R"({"maxClient": 3})")), JsonTypeError);
  EXPECT_THROW(UserSession::fromJson(Json::parse(R"({"list": null})")), JsonTypeError);
  EXPECT_THROW(UserSession::fromJson(Json::parse(R"({"list": [1]})")), JsonTypeError);
  EXPECT_THROW(UserSession::fromJson(Json::parse(R"({"list": [{"device": "pc"}]})")), JsonTypeError);
  const auto empty = UserSession::fromJson(Json::parse(R"({"list": []})"));
  EXPECT_TRUE(empty.list.empty());
  // A default session writes maxClient as null and list as an empty array, never as null.
  EXPECT_EQ(UserSession().toJson().dump(), R"({"maxClient":null,"list":[]})");

  // An item without device reads device as none and writes it as null, still keeping device last
  // among its nine keys.
  const auto s =
      UserSession::fromJson(Json::parse(R"({"maxClient": 5, "list": [{"userId": 1, "createTime": 0}]})"));
  ASSERT_EQ(s.list.size(), 1u);
  EXPECT_FALSE(s.list[0].device.has_value());
  EXPECT_TRUE(s.list[0].toJson()["device"].is_null());
  EXPECT_EQ(keysOf(s.list[0].toJson()),
            (std::vector<std::string>{"userId", "token", "createTime", "ttl", "invalid", "role", "level",
                                      "expireTime", "device"}));
  EXPECT_EQ(keysOf(SessionDevice().toJson()),
            (std::vector<std::string>{"eid", "appVersionName", "appVersionCode", "osType", "osVersion",
                                      "osName", "deviceName", "model", "brand", "language", "uuid", "simCode",
                                      "deviceCountry"}));
  // The second item has only userId, so its other fields round-trip as nulls.
  expectRoundTrip<UserSession>(
      R"({"maxClient": 2, "list": [{"userId": 1, "token": "x", "createTime": 1786712700000, "invalid": false,
          "device": {"eid": 4, "osType": "Windows", "deviceName": "PC"}}, {"userId": 2}]})");
}

TEST(UserSessionModel, LoginTimeInLocalZone) {
  UserSessionItem item;
  item.createTime = 0;
  // getLoginTime formats createTime as a date in the given zone: epoch 0 falls on the previous day
  // five hours west of UTC.
  EXPECT_EQ(item.getLoginTime(QTimeZone(-5 * 3600)), "1969-12-31");
  EXPECT_EQ(item.getLoginTime(QTimeZone(0)), "1970-01-01");
  item.createTime = std::nullopt;
  // A missing createTime gives the same date as 0 would at UTC+1.
  EXPECT_EQ(item.getLoginTime(QTimeZone(3600)), "1970-01-01");
  item.createTime = 1786712700000;  // 2026-08-14 13:05 UTC
  EXPECT_EQ(item.getLoginTime(QTimeZone(0)), "2026-08-14");
}

TEST(VpnNodeModel, TypeAndProtocolType) {
  struct Case {
    const char* json;
    std::int64_t type;
    std::optional<std::string> protocolType;
    const char* writtenType;
  };
  // type takes a number or a protocol name. A string type moves into protocolType and type becomes
  // 0, unless protocolType is also given, which wins. An empty string or a boolean gives 0 and no
  // protocol, and 2.6 truncates to 2. The writer never emits protocolType: it writes the protocol
  // name into type when there is one, otherwise the number.
  const std::vector<Case> cases = {
      {R"({"id": 12, "type": 3})", 3, std::nullopt, "3"},
      {R"({"id": 12, "type": "tuic"})", 0, "tuic", "\"tuic\""},
      {R"({"type": "tuic", "protocolType": "hysteria2"})", 0, "hysteria2", "\"hysteria2\""},
      {R"({"type": ""})", 0, std::nullopt, "0"},
      {R"({"type": true})", 0, std::nullopt, "0"},
      {R"({"type": 2.6, "protocolType": "vless"})", 2, "vless", "\"vless\""},
      {R"({"protocolType": null, "type": null})", 0, std::nullopt, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto n = VpnNode::fromJson(Json::parse(c.json));
    EXPECT_EQ(n.type, c.type);
    EXPECT_EQ(n.protocolType, c.protocolType);
    const Json w = n.toJson();
    EXPECT_EQ(w["type"].dump(), c.writtenType);
    EXPECT_FALSE(w.contains("protocolType"));
  }
  // A protocol name written back reads back the same; one with a numeric type loses that type.
  const auto both = VpnNode::fromJson(Json::parse(R"({"type": 2.6, "protocolType": "vless"})"));
  const auto again = VpnNode::fromJson(both.toJson());
  EXPECT_EQ(again.protocolType, "vless");
  EXPECT_EQ(again.type, 0);
  // protocolType is strict where type is lenient: a number there throws.
  EXPECT_THROW(VpnNode::fromJson(Json::parse(R"({"protocolType": 4})")), JsonTypeError);
}

TEST(VpnNodeModel, DefaultsOrderAndLists) {
  // id 7.9 truncates to 7, pingValue defaults to 10000, and name stays none.
  const auto n = VpnNode::fromJson(Json::parse(R"({"id": 7.9})"));
  EXPECT_EQ(n.id, 7);
  EXPECT_EQ(n.pingValue, 10000);
  EXPECT_EQ(n.level, 0);
  EXPECT_FALSE(n.name.has_value());
  // Read from an empty object, id is none and writes null, whereas a default-constructed VpnNode
  // writes id 0 and empty strings, so reading and constructing give different defaults.
  const Json noId = VpnNode::fromJson(Json::object()).toJson();
  EXPECT_TRUE(noId["id"].is_null());
  EXPECT_EQ(keysOf(noId),
            (std::vector<std::string>{"id", "name", "connAddress", "connPort", "connSni", "middle_delay",
                                      "delay", "area", "desc", "portrait", "level", "pingValue", "type"}));
  EXPECT_EQ(
      VpnNode().toJson().dump(),
      R"({"id":0,"name":"","connAddress":"","connPort":0,"connSni":"","middle_delay":0,"delay":0,"area":"",)"
      R"("desc":"","portrait":"","level":0,"pingValue":10000,"type":0})");

  // id truncates fractions yet rejects strings, and one bad element makes the whole list fail.
  EXPECT_THROW(VpnNode::fromJson(Json::parse(R"({"id": "7"})")), JsonTypeError);
  EXPECT_THROW(VpnNodeList::fromJson(Json::parse(R"({"list": [{"id": 1}, {"id": "7"}]})")), JsonTypeError);
  // list: null reads as no list, [] as an empty one, and an object throws; a default list writes
  // null.
  EXPECT_FALSE(VpnNodeList::fromJson(Json::parse(R"({"list": null})")).list.has_value());
  EXPECT_TRUE(VpnNodeList::fromJson(Json::parse(R"({"list": []})")).list->empty());
  EXPECT_THROW(VpnNodeList::fromJson(Json::parse(R"({"list": {}})")), JsonTypeError);
  EXPECT_EQ(VpnNodeList().toJson().dump(), R"({"list":null})");
  expectRoundTrip<VpnNodeList>(
      R"({"list": [{"id": 1, "name": "Tokyo", "connAddress": "jp.example", "connPort": 443, "area": "JP",
          "delay": 30, "level": 1, "pingValue": 88, "type": "hysteria2"}, {"id": 2, "type": 4}]})");
}

TEST(SmallerModels, ReadersWritersAndDefaults) {
  // Missing quantity and time read as 0.
  const auto ft = FreeTime::fromJson(Json::object());
  EXPECT_EQ(ft.quantity, 0);
  EXPECT_EQ(ft.time, 0);
  EXPECT_EQ(FreeTime::fromJson(Json::parse(R"({"quantity": 1, "time": 86400000})")).toJson().dump(),
            R"({"quantity":1,"time":86400000})");

  EXPECT_EQ(keysOf(UpdateModel().toJson()),
            (std::vector<std::string>{"newAppVersion", "newAppBuild", "updateTitle", "updateContent",
                                      "isForce", "hasNewVersion", "showDialog", "appId", "appUrl"}));
  EXPECT_THROW(UpdateModel::fromJson(Json::parse(R"({"isForce": "yes"})")), JsonTypeError);
  EXPECT_EQ(WebTokenData().toJson().dump(), R"({"token":null,"recharge":null,"help":null})");
  // orderId 9.5 truncates on read, so it writes back as 9.
  EXPECT_EQ(OrderData::fromJson(Json::parse(R"({"orderId": 9.5})")).toJson().dump(), R"({"orderId":9})");
  EXPECT_EQ(
      keysOf(Plan().toJson()),
      (std::vector<std::string>{"id", "sku", "title", "priceAccount", "unit", "duration", "price", "comment",
                                "desc", "discount", "status", "smallDesc", "nearCost", "level"}));
  EXPECT_EQ(keysOf(MessageItem().toJson()),
            (std::vector<std::string>{"id", "title", "content", "url", "type", "createTime", "isRead"}));
  EXPECT_FALSE(MessageData::fromJson(Json::parse(R"({"list": null})")).list.has_value());
  // isRead must be a boolean: 0 throws.
  EXPECT_THROW(MessageData::fromJson(Json::parse(R"({"list": [{"isRead": 0}]})")), JsonTypeError);

  expectRoundTrip<MessageData>(
      R"({"list": [{"id": 3, "title": "Hi", "type": 2, "url": "https://x", "isRead": false}]})");
  expectRoundTrip<UpdateModel>(
      R"({"newAppVersion": "2.1.0", "newAppBuild": 210, "hasNewVersion": true, "isForce": false})");
  expectRoundTrip<WebTokenData>(R"({"token": "w", "recharge": "https://pay", "help": "https://help"})");
  expectRoundTrip<PlanData>(R"({"list": [{"id": 1, "sku": "m1", "priceAccount": 9.99, "level": 1}]})");
}

}  // namespace
}  // namespace veltra
