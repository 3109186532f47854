/*
 * Checks how BaseResp envelopes and the JsonConverterRegistry singleton decode server replies.
 * SetUp clears the registry and re-registers the converters before every test, because
 * ConversionOrder replaces a converter and then clears the registry, and later tests would
 * otherwise inherit that state. The tests cover optional code, msg and data, type errors on wrong
 * shapes, per-type conversion rules, and a later registration replacing an earlier one.
 */
#include "model/account_extras.h"
#include "model/base_resp.h"
#include "model/message_data.h"
#include "model/user_data.h"
#include "model/user_session.h"
#include "model/vpn_node.h"

#include <gtest/gtest.h>

namespace veltra {
namespace {

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JsonConverterRegistry::instance().clearForTesting();
    initJsonConverters();
  }
};

TEST_F(EnvelopeTest, EnvelopeRules) {
  const auto user = BaseResp<UserData>::fromJson(
      Json::parse(R"({"code": 0, "msg": "ok", "data": {"id": 5, "level": "2"}})"));
  EXPECT_TRUE(user.isSuccess());
  EXPECT_EQ(user.msg, "ok");
  ASSERT_TRUE(user.data.has_value());
  EXPECT_EQ(user.data->id, 5);
  // The level given as the text 2 still reads as 2, while a text id fails below, so UserData reads
  // these two fields differently.
  EXPECT_EQ(user.data->level, 2);

  const auto onlyCode = BaseResp<UserData>::fromJson(Json::parse(R"({"code": 0})"));
  EXPECT_TRUE(onlyCode.isSuccess());
  EXPECT_FALSE(onlyCode.msg.has_value());
  EXPECT_FALSE(onlyCode.data.has_value());

  const auto onlyMsg = BaseResp<>::fromJson(Json::parse(R"({"msg": "Token expired", "extra": 1})"));
  EXPECT_FALSE(onlyMsg.code.has_value());
  EXPECT_FALSE(onlyMsg.isSuccess()) << "an absent code is not a success";
  EXPECT_EQ(onlyMsg.msg, "Token expired");

  const auto failed =
      BaseResp<>::fromJson(Json::parse(R"({"code": 401, "msg": "denied", "data": {"a": [1]}})"));
  EXPECT_FALSE(failed.isSuccess());
  EXPECT_EQ(failed.data->dump(), R"({"a":[1]})") << "an untyped payload stays as decoded";
}

TEST_F(EnvelopeTest, WrongShapesFailWithATypeError) {
  // A code must be an integer within int64, so text, 0.0, 1e300, 2^63 and booleans all fail; data
  // must be an object whose fields have the right types.
  const std::vector<const char*> bad = {
      R"({"code": "0"})",
      R"({"code": 0.0})",
      R"({"code": 1e300})",
      R"({"code": 9223372036854775808})",
      R"({"code": true})",
      R"({"code": 0, "msg": 5})",
      R"({"code": 0, "data": [1, 2]})",
      R"({"code": 0, "data": "user"})",
      R"({"code": 0, "data": {"id": "5"}})",
      R"([0])",
  };
  for (const char* doc : bad) {
    EXPECT_THROW(BaseResp<UserData>::fromJson(Json::parse(doc)), JsonTypeError) << doc;
  }
}

TEST_F(EnvelopeTest, ConversionOrder) {
  auto& r = JsonConverterRegistry::instance();
  EXPECT_EQ(r.convert<std::string>(Json(7)), "7") << "texts take the value's text form";
  EXPECT_EQ(r.convert<std::string>(Json("x")), "x");
  EXPECT_EQ(r.convert<std::string>(Json(true)), "true");
  // A null converts to no value for both texts and models instead of throwing.
  EXPECT_FALSE(r.convert<std::string>(Json(nullptr)).has_value());
  EXPECT_FALSE(r.convert<UserData>(nullptr).has_value());
  EXPECT_EQ(r.convert<std::int64_t>(Json(7)), 7);
  // Integers and booleans are not converted from other types.
  EXPECT_THROW(r.convert<std::int64_t>(Json("7")), JsonTypeError);
  EXPECT_THROW(r.convert<bool>(Json(1)), JsonTypeError);
  EXPECT_EQ(r.convert<Json>(Json::parse(R"({"checkToken": "c"})"))->at("checkToken"), "c");

  // Each of the nine models decodes through its own reader.
  EXPECT_TRUE(r.convert<WebTokenData>(Json::parse(R"({"recharge": "https://p"})"))->recharge.has_value());
  EXPECT_EQ(r.convert<UserSession>(Json::parse(R"({"list": []})"))->list.size(), 0u);
  EXPECT_EQ(r.convert<VpnNodeList>(Json::parse(R"({"list": [{"id": 1}]})"))->list->size(), 1u);
  EXPECT_EQ(r.convert<PlanData>(Json::parse(R"({"list": [{"id": 1}]})"))->list->size(), 1u);
  EXPECT_EQ(r.convert<OrderData>(Json::parse(R"({"orderId": 3})"))->orderId, 3);
  EXPECT_EQ(r.convert<UpdateModel>(Json::parse(R"({"hasNewVersion": true})"))->hasNewVersion, true);
  EXPECT_EQ(r.convert<FreeTime>(Json::object())->quantity, 0);
  EXPECT_FALSE(r.convert<MessageData>(Json::object())->list.has_value());
  // An empty object fails for UserSession, unlike FreeTime and MessageData, which accept one.
  EXPECT_THROW(r.convert<UserSession>(Json::object()), JsonTypeError);

  // A later registration replaces the earlier one; an unregistered model cannot be produced.
  r.registerConverter<FreeTime>([](const Json&) { return FreeTime{7, 8}; });
  EXPECT_EQ(r.convert<FreeTime>(Json::object())->quantity, 7);
  r.clearForTesting();
  EXPECT_THROW(r.convert<FreeTime>(Json::object()), JsonTypeError);
}

}  // namespace
}  // namespace veltra
