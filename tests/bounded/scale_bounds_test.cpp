// Every bound of the parse (depth, size, strict types, the syntax error's position) holds at the
// sizes the scaling benchmark reads: the saved state up to 200,000 nodes, a core configuration
// up to 50 MB, a /connections answer up to 10,000 connections. The fault sits at the far end of
// each document, after everything a one-pass reader could have skipped over.
#include "common/preference_store.h"
#include "common/token_seal.h"
#include "model/app_data.h"
#include "services/config_transformer_core.h"
#include "services/traffic_monitor_service.h"
#include "veltra/bounded/bounded_json.h"
#include "veltra/test/nested_json.h"
#include "veltra/test/scale_documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace veltra {
namespace {

using ::testing::HasSubstr;

// The message the parse gives for text the library itself refuses at that byte.
std::string librarySyntaxMessage(const std::string& text) {
  try {
    const Json read = Json::parse(text);
    (void)read;
  } catch (const Json::parse_error& e) {
    return "JSON syntax error at byte " + std::to_string(e.byte);
  }
  return "the library read it";
}

// text with the last occurrence of marker replaced.
std::string replacedLast(std::string text, const std::string& marker, const std::string& with) {
  const auto at = text.rfind(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  if (at != std::string::npos) text.replace(at, marker.size(), with);
  return text;
}

TEST(ScaleBoundsTest, TheSavedStateKeepsEveryBoundUpTo200kNodes) {
  for (int nodes : {2'000, 20'000, 200'000}) {
    SCOPED_TRACE(nodes);
    AppData data = test::stateWithNodes(nodes);
    data.nodeList.back().desc = "LAST-DESC";
    data.nodeList.back().connPort = 1234567;
    const std::string text = test::preferenceFileText(data.toJsonText());
    ASSERT_LT(static_cast<std::int64_t>(text.size()), PreferenceStore::kMaxFileBytes);

    // Read whole, and written back to the same text.
    const Json doc = PreferenceStore::parseDocument(text);
    const AppData read = AppData::fromJson(doc.at(PreferenceStore::kAppData));
    EXPECT_EQ(read, data);
    const Json rest = Json::parse(test::preferenceFileText("null"));
    EXPECT_EQ(PreferenceStore::serialize(rest, {{PreferenceStore::kAppData, read.toJsonText()}}), text);

    // The last node's member sits inside 4 containers: 60 arrays there reach the bound of 64.
    const std::string atBound = replacedLast(text, "\"LAST-DESC\"", test::nestedArrays(60));
    const Json deep = PreferenceStore::parseDocument(atBound);
    try {
      (void)AppData::fromJson(deep.at(PreferenceStore::kAppData));
      ADD_FAILURE() << "a list read as a text";
    } catch (const JsonTypeError& e) {
      EXPECT_STREQ(e.what(), "'desc' must be a text, found array");
    }
    try {
      (void)PreferenceStore::parseDocument(replacedLast(text, "\"LAST-DESC\"", test::nestedArrays(61)));
      ADD_FAILURE() << "nesting past the bound was read";
    } catch (const bounded::JsonParseError& e) {
      EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels");
    }

    // A syntax error at the end is found and placed where the library places it.
    for (const std::string& broken :
         {text.substr(0, text.size() - 1), replacedLast(text, "1234567", "12x4567")}) {
      try {
        (void)PreferenceStore::parseDocument(broken);
        ADD_FAILURE() << "broken text was read";
      } catch (const bounded::JsonParseError& e) {
        EXPECT_EQ(e.what(), librarySyntaxMessage(broken));
      }
    }

    // Strict types in the last node.
    const Json wrongType = PreferenceStore::parseDocument(replacedLast(text, "1234567", "\"443\""));
    try {
      (void)AppData::fromJson(wrongType.at(PreferenceStore::kAppData));
      ADD_FAILURE() << "a text read as a number";
    } catch (const JsonTypeError& e) {
      EXPECT_STREQ(e.what(), "'connPort' must be a number, found string");
    }
  }
}

TEST(ScaleBoundsTest, TheStoreRefusesAFileOneBytePastItsSizeBound) {
  const std::string text = test::preferenceFileText(test::stateWithNodes(2'000).toJsonText());
  std::string full = text;
  full.resize(static_cast<std::size_t>(PreferenceStore::kMaxFileBytes), ' ');
  EXPECT_NO_THROW((void)PreferenceStore::parseDocument(full));
  full += ' ';
  try {
    (void)PreferenceStore::parseDocument(full);
    ADD_FAILURE() << "a file past the bound was read";
  } catch (const JsonTypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("larger than its bound"));
  }
}

TEST(ScaleBoundsTest, TheTransformerKeepsItsBoundsUpTo50MB) {
  TransformInput input;
  input.proxyPort = "20080";
  for (std::size_t bytes : {1'000'000u, 10'000'000u, 50'000'000u}) {
    SCOPED_TRACE(bytes);
    const std::string text = test::coreConfigText(bytes);
    ASSERT_GT(text.size(), bytes * 9 / 10);
    // The last proxy's headers sit inside 4 containers: 252 arrays there reach the bound of 256.
    const std::string marker = R"({"Host":"h.example.com"})";
    const std::string atBound = replacedLast(text, marker, test::nestedArrays(252));
    const TransformOutput accepted = transformCoreConfig(atBound, input);
    EXPECT_TRUE(accepted.rewritten);
    EXPECT_FALSE(accepted.failure.has_value());

    const std::string tooDeep = replacedLast(text, marker, test::nestedArrays(253));
    const TransformOutput refused = transformCoreConfig(tooDeep, input);
    EXPECT_FALSE(refused.rewritten);
    EXPECT_EQ(refused.text, tooDeep);
    EXPECT_EQ(refused.failure, std::optional<std::string>("JSON nested deeper than 256 levels"));

    const std::string broken = text.substr(0, text.size() - 2) + ",]}";
    const TransformOutput unreadable = transformCoreConfig(broken, input);
    EXPECT_FALSE(unreadable.rewritten);
    EXPECT_EQ(unreadable.failure, std::optional<std::string>(librarySyntaxMessage(broken)));
  }
}

TEST(ScaleBoundsTest, TheTrafficTotalsAreReadPastTenThousandConnectionsWithinTheBounds) {
  using Totals = std::optional<std::pair<std::int64_t, std::int64_t>>;
  for (int connections : {10, 1'000, 10'000}) {
    SCOPED_TRACE(connections);
    const std::string text = test::connectionsText(connections);
    EXPECT_EQ(TrafficMonitorService::readTrafficTotals(text), Totals({123456789, 987654321}));
    // A connection's chain sits inside 3 containers: 61 arrays there reach the default bound of 64.
    const std::string marker = R"(["node-1","PROXY"])";
    EXPECT_EQ(TrafficMonitorService::readTrafficTotals(replacedLast(text, marker, test::nestedArrays(61))),
              Totals({123456789, 987654321}));
    EXPECT_EQ(TrafficMonitorService::readTrafficTotals(replacedLast(text, marker, test::nestedArrays(62))),
              std::nullopt);
    EXPECT_EQ(TrafficMonitorService::readTrafficTotals(text.substr(0, text.size() - 1)), std::nullopt);
  }
}

}  // namespace
}  // namespace veltra
