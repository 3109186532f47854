/*
 * Tests the jsonio readers. The strict readInt, readText and readBool throw a JsonTypeError that
 * names the field whenever the value has another type, while readLenientInt and readLenientReal
 * turn any unusable value into 0. member returns null for an absent or null-valued key, and throws
 * only when the holder is not an object.
 */
#include "model/json_read.h"

#include <gtest/gtest.h>

namespace veltra {
namespace {

using jsonio::readBool;
using jsonio::readInt;
using jsonio::readText;

TEST(StrictReaders, IntegersKeepTheIntegerPartWithinRange) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;  // none: the field fails
  };
  // Reals are cut toward zero, and anything outside int64 fails, whether it was parsed as an
  // unsigned integer or as a double.
  const std::vector<Case> cases = {
      {"7", 7},
      {"7.9", 7},
      {"-7.9", -7},
      {"5.0", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},   // unsigned, above the range
      {"18446744073709551616", std::nullopt},  // beyond 64 bits: parsed as a double
      {"9.3e18", std::nullopt},
      {"-9.3e18", std::nullopt},
      {"1e300", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
      {"[7]", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    if (c.expected) {
      EXPECT_EQ(readInt(v, "n"), *c.expected) << c.json;
    } else {
      EXPECT_THROW(readInt(v, "n"), JsonTypeError) << c.json;
    }
  }
}

TEST(StrictReaders, TextsAndBooleansOnlyFromTheirOwnType) {
  EXPECT_EQ(readText(Json("a"), "t"), "a");
  EXPECT_THROW(readText(Json(5), "t"), JsonTypeError);
  EXPECT_THROW(readText(Json(false), "t"), JsonTypeError);
  EXPECT_TRUE(readBool(Json(true), "b"));
  EXPECT_THROW(readBool(Json(1), "b"), JsonTypeError);
  EXPECT_THROW(readBool(Json("true"), "b"), JsonTypeError);
  try {
    readText(Json(5), "email");
    FAIL();
  } catch (const JsonTypeError& e) {
    EXPECT_NE(std::string(e.what()).find("email"), std::string::npos) << "the error names the field";
  }
}

TEST(StrictReaders, LenientForms) {
  struct Case {
    const char* json;
    std::int64_t asInt;
    double asReal;
  };
  // Texts are trimmed and parsed. A text that is not a whole integer gives 0 as an int but may
  // still parse as a real, values beyond int64 give 0 as an int, and the texts inf and nan give 0
  // for both.
  const std::vector<Case> cases = {
      {"null", 0, 0},
      {"3", 3, 3},
      {"3.9", 3, 3.9},
      {"\"12\"", 12, 12},
      {"\" 12 \"", 12, 12},
      {"\"-4\"", -4, -4},
      {"\"1.5\"", 0, 1.5},
      {"\"abc\"", 0, 0},
      {"\"\"", 0, 0},
      {"true", 0, 0},
      {"[1]", 0, 0},
      {"1e300", 0, 1e300},
      {"\"99999999999999999999\"", 0, 1e20},
      {"\"inf\"", 0, 0},
      {"\"nan\"", 0, 0},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(jsonio::readLenientInt(&v), c.asInt) << c.json;
    EXPECT_DOUBLE_EQ(jsonio::readLenientReal(&v), c.asReal) << c.json;
  }
  // A null pointer, as member returns for an absent key, reads as 0.
  EXPECT_EQ(jsonio::readLenientInt(nullptr), 0);
}

TEST(StrictReaders, MembersOfNonObjectsFail) {
  EXPECT_THROW(jsonio::member(Json::array(), "a"), JsonTypeError);
  // A null-valued member reads as absent, the same as a missing one.
  EXPECT_EQ(jsonio::member(Json::parse(R"({"a": null})"), "a"), nullptr);
  EXPECT_EQ(jsonio::member(Json::object(), "a"), nullptr);
}

}  // namespace
}  // namespace veltra
