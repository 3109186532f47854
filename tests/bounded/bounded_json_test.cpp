// The one bounded JSON parse, and the readers without Qt that use it (the service's request and
// configuration check, the stand-in core's configuration, the transformer, the stored system
// proxy backup), against the nested-input table.
#include "veltra/bounded/bounded_json.h"
#include "veltra/test/nested_json.h"

#include "core_settings.h"
#include "request_protocol.h"
#include "services/config_transformer_core.h"
#include "services/system_proxy_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace veltra {
namespace {

using test::kNestedDepths;
using test::nestedArrays;
using test::nestedMember;
using test::nestedObjects;
using ::testing::HasSubstr;
using ::testing::Not;

// For each bound given in the options, text nested exactly that deep is read, and one level more
// is refused with a message that names the bound. With bound 8, eight nested arrays parse and nine
// give "JSON nested deeper than 8 levels".
TEST(BoundedJsonTest, NestingUpToTheBoundIsReadAndDeeperIsRefusedWithTheBoundNamed) {
  for (int bound : {1, 8, 64, 256}) {
    SCOPED_TRACE(bound);
    // The generators take a size_t depth while the options take an int bound, so the number is
    // cast once and used for both.
    const auto depth = static_cast<std::size_t>(bound);
    auto arrays = bounded::parseJson(nestedArrays(depth), nullptr, {bound});
    ASSERT_TRUE(arrays.has_value());
    // The parse is a template over the JSON type. ordered_json keeps members in input order, which
    // the size comparison below relies on.
    auto objects = bounded::parseJson<nlohmann::ordered_json>(nestedObjects(depth), nullptr, {bound});
    ASSERT_TRUE(objects.has_value());
    // Only the length is compared. dump() writes compact text, so an equal length shows the whole
    // chain of objects came through, provided the generator also writes compact text.
    EXPECT_EQ(objects->dump().size(), nestedObjects(depth).size());

    // One error string is shared by the refusing calls below, and each refusal writes its message
    // into it.
    std::string error;
    EXPECT_FALSE(bounded::parseJson(nestedArrays(depth + 1), &error, {bound}).has_value());
    EXPECT_EQ(error, "JSON nested deeper than " + std::to_string(bound) + " levels");
    // checkJson validates without handing back a tree. It reports through a bool and the same
    // message as parseJson.
    EXPECT_FALSE(bounded::checkJson(nestedObjects(depth + 1), &error, {bound}));
    EXPECT_EQ(error, "JSON nested deeper than " + std::to_string(bound) + " levels");
    // A null error pointer is accepted when the caller does not need the message.
    EXPECT_TRUE(bounded::checkJson(nestedObjects(depth), nullptr, {bound}));
  }
}

// Without options the default bound of 64 applies, so every row of the nested table must lie
// deeper than 64 for all five forms to refuse it with that message.
TEST(BoundedJsonTest, TheNestedTableIsRefusedByEveryFormOfTheParse) {
  for (const auto& row : kNestedDepths) {
    SCOPED_TRACE(row.name);
    // Each row is tried in three shapes: plain arrays, plain objects, and nestedMember's form,
    // which also carries a "code":0 member.
    for (const std::string& text :
         {nestedArrays(row.depth), nestedObjects(row.depth), nestedMember(row.depth, "\"code\":0")}) {
      std::string error;
      EXPECT_FALSE(bounded::parseJson(text, &error).has_value());
      EXPECT_EQ(error, "JSON nested deeper than 64 levels");
      // The ordered_json form, called with no error pointer, must refuse the same text.
      EXPECT_FALSE(bounded::parseJson<nlohmann::ordered_json>(text).has_value());
      // parseJsonOrThrow reports through a JsonParseError exception rather than an empty result.
      EXPECT_THROW(bounded::parseJsonOrThrow(text), bounded::JsonParseError);
      EXPECT_FALSE(bounded::checkJson(text, &error));
      EXPECT_EQ(error, "JSON nested deeper than 64 levels");
    }
  }
}

// Each malformed case carries a secret-looking word. The message must give the byte position and
// never echo that word, whichever form reports it.
TEST(BoundedJsonTest, SyntaxErrorsNameThePositionAndNeverQuoteTheInput) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"cut short", R"({"token":"hunter2-secret")"},
      {"bare word", R"({"password": hunter2secret})"},
      {"trailing text", R"({"a":1} hunter2secret)"},
      {"empty", ""},
      {"two values", "1 2"},
  };
  // The cases are a truncated string, an unquoted value, text after the value, empty input and two
  // top-level values. Each must come back as a syntax error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(bounded::parseJson(c.text, &error).has_value());
    EXPECT_THAT(error, HasSubstr("JSON syntax error at byte "));
    EXPECT_THAT(error, Not(HasSubstr("hunter2")));
    // The exception's message must equal the text written through the error pointer, so both ways
    // of calling give the same words.
    try {
      (void)bounded::parseJsonOrThrow(c.text);
      // This is reached only if no exception was thrown. ADD_FAILURE records that without ending
      // the loop over cases.
      ADD_FAILURE() << "no error";
    } catch (const bounded::JsonParseError& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
    // checkJson must refuse as well, but only the no-echo rule is checked for its message.
    EXPECT_FALSE(bounded::checkJson(c.text, &error));
    EXPECT_THAT(error, Not(HasSubstr("hunter2")));
  }
  // A number past the range of a double is refused like any syntax error: the library's own
  // error for it is of another kind and quotes the digits.
  for (const std::string text : {R"({"pin":31337e99999})", R"([-31337e99999])"}) {
    SCOPED_TRACE(text);
    std::string error;
    // The overflowing exponent must come back in the same syntax-error form as the cases above.
    EXPECT_FALSE(bounded::parseJson(text, &error).has_value());
    EXPECT_THAT(error, HasSubstr("JSON syntax error at byte "));
    EXPECT_THAT(error, Not(HasSubstr("31337")));
    // EXPECT_THROW names JsonParseError, so any other exception type from the throwing
    // ordered_json form fails the test.
    EXPECT_THROW((void)bounded::parseJsonOrThrow<nlohmann::ordered_json>(text), bounded::JsonParseError);
  }
  // Comments are refused unless asked for.
  EXPECT_FALSE(bounded::parseJson("// c\n{}").has_value());
  // The second field of the options turns comment reading on. kDefaultJsonDepth keeps the depth
  // bound unchanged while doing so.
  EXPECT_TRUE(bounded::parseJson("// c\n{}", nullptr, {bounded::kDefaultJsonDepth, true}).has_value());
}

// ---- the readers without Qt

TEST(NestedInputTest, TheServiceRefusesNestedRequestsAndConfigurationsWithoutACrash) {
  // For each row, a request is still read, and each configuration shape is accepted up to
  // kMaxConfigDepth inclusive and refused past it.
  for (const auto& row : kNestedDepths) {
    SCOPED_TRACE(row.name);
    // A request whose unknown member nests deeply: skipped without a tree.
    auto request =
        service::deserialize_request(nestedMember(row.depth, R"("id":"1","action":"start","config":"{}")"));
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request.value().action, "start");
    for (const std::string& config : {nestedArrays(row.depth), nestedObjects(row.depth)}) {
      // check_config_json returns a Status. Success shows through ok(), and failure through the
      // bool conversion and error().
      const service::Status checked = service::check_config_json(config);
      // The comparison is inclusive, so a row exactly at kMaxConfigDepth must pass.
      if (row.depth <= service::kMaxConfigDepth) {
        EXPECT_TRUE(checked.ok());
      } else {
        ASSERT_FALSE(checked);
        // Only the short form of the error is checked, and only for the depth phrase naming 128.
        EXPECT_THAT(checked.error().shortForm(), HasSubstr("nested deeper than 128 levels"));
      }
    }
  }
}

TEST(NestedInputTest, TheStandInCoreRefusesANestedConfigurationWithoutACrash) {
  for (const auto& row : kNestedDepths) {
    SCOPED_TRACE(row.name);
    std::string error;
    // nestedMember also carries an external-controller member, and a row under the bound must
    // still yield a document.
    auto doc = standin::parseConfigText(nestedMember(row.depth, R"("external-controller":"127.0.0.1:9090")"),
                                        &error);
    // The comparison is strict: a row whose depth equals standin::kMaxConfigDepth is expected to
    // fail, unlike the inclusive check in the service test.
    if (row.depth < static_cast<std::size_t>(standin::kMaxConfigDepth)) {
      EXPECT_TRUE(doc.has_value());
    } else {
      EXPECT_FALSE(doc.has_value());
      EXPECT_THAT(error, HasSubstr("config is not valid JSON (JSON nested deeper than 256 levels)"));
    }
  }
}

// The transformer does not throw on nested input. It returns the input text unchanged, with
// rewritten false and the parser's message in failure.
TEST(NestedInputTest, TheTransformerGivesTheInputBackWithAFailureWithoutACrash) {
  for (const auto& row : kNestedDepths) {
    SCOPED_TRACE(row.name);
    const std::string text = nestedMember(row.depth, R"("mixed-port":7890)");
    TransformInput input;
    // proxyPort is the only field of the input set here.
    input.proxyPort = "7892";
    const TransformOutput out = transformCoreConfig(text, input);
    if (row.depth < kMaxConfigDepth) {
      EXPECT_TRUE(out.rewritten);
    } else {
      EXPECT_FALSE(out.rewritten);
      // On refusal the output text must be the input, byte for byte.
      EXPECT_EQ(out.text, text);
      ASSERT_TRUE(out.failure.has_value());
      EXPECT_EQ(*out.failure, "JSON nested deeper than 256 levels");
    }
  }
}

// The system proxy backup held in the store is nested. Recovering from it must run no command and
// must log that the backup was ignored.
TEST(NestedInputTest, ANestedStoredProxyBackupIsIgnoredWithoutACrash) {
  for (const auto& row : kNestedDepths) {
    SCOPED_TRACE(row.name);
    const std::string stored = nestedMember(row.depth, R"("ProxyEnable":"0x1")");
    std::vector<std::string> logged;
    int runs = 0;
    // The engine gets a dialect, a command runner that only counts its calls, a Store whose first
    // function hands back the stored text and whose second reports success for any value, and a
    // logger that keeps each message.
    SystemProxyEngine engine(
        makeWindowsProxyDialect(),
        [&](const std::string&, const std::vector<std::string>&) {
          ++runs;
          return ProxyRunResult{};
        },
        SystemProxyEngine::Store{[&] { return std::optional<std::string>(stored); },
                                 [](const std::optional<std::string>&) { return true; }},
        [&](SystemProxyEngine::Level, const std::string& message, const std::string&) {
          logged.push_back(message);
        });
    // recoverLeftover reads the Store. runs stays 0 only if no command is issued for the
    // unreadable backup.
    engine.recoverLeftover();
    EXPECT_EQ(runs, 0);
    EXPECT_THAT(logged, ::testing::Contains("Ignoring an unreadable system proxy backup"));
  }
}

}  // namespace
}  // namespace veltra
