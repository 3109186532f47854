// The configuration document: the dialect is decided once by the one rule, what is no JSON
// object travels as it came, duplicates are found as the readers compare names, and each
// dialect's table points at the members where that dialect's documents hold them.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "veltra/core_config/document.h"

namespace {

namespace cc = veltra::core_config;
using cc::Document;
using cc::Json;
using Form = Document::Form;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CoreConfigDocument, ReadsTheFormAndTheDialectOnce) {
  struct Case {
    std::string text;
    Form form;
    cc::Dialect dialect;
  };
  const std::vector<Case> cases = {
      {R"({"mixed-port":7890,"rules":[]})", Form::object, cc::Dialect::clash},
      {R"({"route":{},"inbounds":[]})", Form::object, cc::Dialect::singBox},
      // Present and not null: any other value of "route" selects sing-box as well.
      {R"({"route":"x"})", Form::object, cc::Dialect::singBox},
      {R"({"route":[]})", Form::object, cc::Dialect::singBox},
      {R"({"route":null,"rules":[]})", Form::object, cc::Dialect::clash},
      // A controller under experimental.clash_api does not make a document sing-box.
      {R"({"experimental":{"clash_api":{"secret":"s"}}})", Form::object, cc::Dialect::clash},
      {R"({"Route":{}})", Form::object, cc::Dialect::clash},
      {"[1,2]", Form::notObject, cc::Dialect::clash},
      {R"("route")", Form::notObject, cc::Dialect::clash},
      {"null", Form::notObject, cc::Dialect::clash},
      {"not json {", Form::notJson, cc::Dialect::clash},
      {R"({"route":{})", Form::notJson, cc::Dialect::clash},
      {"", Form::notJson, cc::Dialect::clash},
      {R"({"a":1} {"b":2})", Form::notJson, cc::Dialect::clash},
      {R"({"a":)" + nested(cc::kMaxDepth) + "}", Form::notJson, cc::Dialect::clash},
      {R"({"a":)" + nested(cc::kMaxDepth - 1) + "}", Form::object, cc::Dialect::clash},
  };
  for (const Case& c : cases) {
    const Document doc = Document::read(c.text);
    const std::string shown = c.text.substr(0, 40);
    EXPECT_EQ(doc.form(), c.form) << shown;
    EXPECT_EQ(doc.isObject(), c.form == Form::object) << shown;
    EXPECT_EQ(doc.dialect(), c.dialect) << shown;
    EXPECT_EQ(&doc.table(), &cc::tableOf(c.dialect)) << shown;
    EXPECT_EQ(doc.problem().empty(), c.form != Form::notJson) << shown;
    if (c.form == Form::object) {
      EXPECT_EQ(doc.text(), Json::parse(c.text).dump(2)) << shown;
    } else {
      // The text goes on as it came, and the reason never quotes it.
      EXPECT_EQ(doc.text(), c.text) << shown;
      EXPECT_TRUE(doc.json().is_null()) << shown;
      if (!c.text.empty()) {
        EXPECT_EQ(doc.problem().find(c.text), std::string::npos) << shown;
      }
    }
  }
}

TEST(CoreConfigDocument, ValuesReadAlreadyKeepTheBoundAndTheRule) {
  struct Case {
    Json value;
    Form form;
    cc::Dialect dialect;
  };
  Json deep = Json::array();
  for (int i = 1; i < cc::kMaxDepth; ++i) deep = Json::array({deep});  // kMaxDepth levels
  const std::vector<Case> cases = {
      {Json::parse(R"({"route":{"rules":[]}})"), Form::object, cc::Dialect::singBox},
      {Json::parse(R"({"route":null})"), Form::object, cc::Dialect::clash},
      {Json::parse("[1]"), Form::notObject, cc::Dialect::clash},
      {Json{{"a", deep}}, Form::notJson, cc::Dialect::clash},
      {deep, Form::notObject, cc::Dialect::clash},
  };
  for (const Case& c : cases) {
    const Document doc = Document::fromJson(c.value);
    EXPECT_EQ(doc.form(), c.form) << c.value.dump().substr(0, 40);
    EXPECT_EQ(doc.dialect(), c.dialect);
    // Whatever is no object reaches the core as the value's text.
    EXPECT_EQ(doc.text(), c.form == Form::object ? c.value.dump(2) : c.value.dump());
  }
}

TEST(CoreConfigDocument, FindsTheFirstDuplicateAsTheReadersCompareNames) {
  struct Case {
    std::string text;
    std::optional<std::vector<cc::PathStep>> duplicate;
  };
  using Path = std::vector<cc::PathStep>;
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"a":2}})", std::nullopt},
      {R"({"list":[{"k":1},{"k":2}]})", std::nullopt},
      {R"({"a":1,"a":2})", Path{"a"}},
      {R"({"tun":{"enable":true,"Enable":false}})", Path{"tun", "Enable"}},
      {R"({"external-controller":"127.0.0.1:1","external_controller":"0.0.0.0:1"})",
       Path{"external_controller"}},
      {R"({"list":[1,{"k":1,"K":2}]})", Path{"list", std::nullopt, "K"}},
      {R"([{"x":1,"x":2}])", Path{std::nullopt, "x"}},
      // The first one counts, and one seen before the text breaks off still does.
      {R"({"b":1,"a":1,"a":2,"b":2})", Path{"a"}},
      {R"({"a":1,"a":2,)", Path{"a"}},
  };
  for (const Case& c : cases) {
    const Document doc = Document::read(c.text, {.findDuplicates = true});
    EXPECT_EQ(doc.duplicate(), c.duplicate) << c.text;
  }
  // Not asked, a later duplicate replaces the value in the first one's place.
  const Document plain = Document::read(R"({"a":1,"b":0,"a":2})");
  EXPECT_FALSE(plain.duplicate().has_value());
  EXPECT_EQ(plain.json().dump(), R"({"a":2,"b":0})");
}

// Each dialect's table names members where a document of that dialect holds them; a member of
// the wrong kind on the way is not found.
TEST(CoreConfigDocument, EachDialectsTableFindsItsMembers) {
  const Document clash = Document::read(R"({
    "mixed-port": 7890, "port": 7891, "external-controller": "127.0.0.1:9090", "secret": "c",
    "tun": {"enable": true}, "rules": ["MATCH,DIRECT"], "proxies": [{"server": "192.0.2.1"}]})");
  const Document singBox = Document::read(R"({
    "inbounds": [{"type": "mixed", "listen_port": 7890}],
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s"}, "cache_file": {}},
    "route": {"rules": [], "rule_set": [], "final": "proxy"}})");
  ASSERT_EQ(clash.dialect(), cc::Dialect::clash);
  ASSERT_EQ(singBox.dialect(), cc::Dialect::singBox);

  struct Use {
    const Document* doc;
    const char* what;
    const char* path;
    std::optional<Json> expected;  // nothing: not found
  };
  const cc::DialectTable& c = clash.table();
  const cc::DialectTable& s = singBox.table();
  const std::string clashSecret = c.controllerSecret.front();
  const std::string singBoxSecret = std::string(s.controllerSection) + "." + s.controllerSecret.front();
  // sing-box spells the address with an underscore, one of the spellings both tables accept.
  ASSERT_NE(
      std::find(s.controllerAddress.begin(), s.controllerAddress.end(), std::string("external_controller")),
      s.controllerAddress.end());
  const std::string singBoxAddress = std::string(s.controllerSection) + ".external_controller";
  const std::vector<Use> uses = {
      {&clash, "local port", c.localPort, Json(7890)},
      {&clash, "dropped port", c.droppedPorts.front(), Json(7891)},
      {&clash, "controller address", c.controllerAddress.front(), Json("127.0.0.1:9090")},
      {&clash, "controller secret", clashSecret.c_str(), Json("c")},
      {&clash, "rules", c.rules, Json::parse(R"(["MATCH,DIRECT"])")},
      {&clash, "tun", c.tun, Json::parse(R"({"enable":true})")},
      {&clash, "proxies", c.proxies, Json::parse(R"([{"server":"192.0.2.1"}])")},
      {&singBox, "inbounds", s.inbounds, Json::parse(R"([{"type":"mixed","listen_port":7890}])")},
      {&singBox, "controller address", singBoxAddress.c_str(), Json("127.0.0.1:9090")},
      {&singBox, "controller secret", singBoxSecret.c_str(), Json("s")},
      {&singBox, "rules", s.rules, Json::array()},
      {&singBox, "rule sets", s.ruleSets, Json::array()},
      {&singBox, "final outbound", s.finalOutbound, Json("proxy")},
      {&singBox, "cache file", s.cacheFile, Json::object()},
      // The other dialect's places hold nothing in these documents.
      {&singBox, "Clash rules", c.rules, std::nullopt},
      {&clash, "sing-box rules", s.rules, std::nullopt},
      {&clash, "sing-box controller", singBoxSecret.c_str(), std::nullopt},
  };
  for (const Use& use : uses) {
    const Json* found = cc::find(use.doc->json(), use.path);
    ASSERT_EQ(found != nullptr, use.expected.has_value()) << use.what;
    if (found != nullptr) {
      EXPECT_EQ(*found, *use.expected) << use.what;
    }
  }
  EXPECT_EQ(s.localInboundTypes.front(), std::string("mixed"));
  EXPECT_EQ(c.localInboundTypes.size(), 0u);

  // A step of another kind ends the search; a null member is found as null.
  struct Step {
    const char* text;
    const char* path;
    bool found;
  };
  for (const Step& step : std::vector<Step>{{R"({"route":"x"})", "route.rules", false},
                                            {R"({"route":[{"rules":[]}]})", "route.rules", false},
                                            {R"({"experimental":1})", "experimental.clash_api", false},
                                            {R"({"route":{"rules":null}})", "route.rules", true},
                                            {R"({"Route":{"rules":[]}})", "route.rules", false},
                                            {"[]", "route", false}}) {
    const Json value = Json::parse(step.text);
    EXPECT_EQ(cc::find(value, step.path) != nullptr, step.found) << step.text;
  }
}

// The service looks at every dialect; each listener and file member stands in one table only.
TEST(CoreConfigDocument, EveryPolicyMemberHasOneDialect) {
  std::vector<std::string> seen;
  for (const cc::DialectTable* table : cc::dialects()) {
    EXPECT_EQ(&cc::tableOf(table->dialect), table);
    EXPECT_FALSE(table->policy.empty()) << table->name;
    for (const cc::PolicyRule& rule : table->policy) {
      const std::string path = rule.path;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), path), 0) << path;
      seen.push_back(path);
      const bool needsWhy = rule.kind == cc::PolicyKind::absent;
      EXPECT_EQ(rule.why != nullptr, needsWhy) << path;
    }
  }
}

}  // namespace
