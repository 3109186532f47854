/*
 * Exercises the transformer that rewrites a proxy core's JSON document from the user's port and
 * split-tunnelling settings, plus its helper checks and the controller-secret writer and reader.
 * Each test builds a TransformInput, passes document text to transformCoreConfig and inspects the
 * TransformOutput: whether the text was rewritten, the new text, a failure message, the chosen
 * port, a corrected port setting and the refused site entries. The tests treat a document whose
 * "route" is an object as sing-box and any other object document, "route": null included, as
 * Clash. Golden tests compare whole output text, so key order and two-space indentation are part
 * of the contract.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "services/config_transformer_core.h"

using veltra::transformCoreConfig;
using veltra::TransformInput;
using veltra::TransformOutput;
using Json = nlohmann::ordered_json;

namespace {

// Reads the file in binary mode so carriage returns reach the trimming loop untouched; a missing
// or empty file gives empty text, which the expectation reports under the file's name.
std::string fixture(const std::string& name) {
  // The fixture folder comes from the VELTRA_TRANSFORMER_FIXTURES macro, which must be defined
  // when this file is compiled.
  std::ifstream in(std::string(VELTRA_TRANSFORMER_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  // Golden files may end in a newline, but the transformer's text has none; trailing "\r\n" or
  // "\n" is dropped so that "...}\r\n" compares equal to "...}".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// A valid port, a rule-set folder and an API host that is a name rather than an IPv4 address;
// split settings stay at their defaults, and each test sets only what it checks.
TransformInput baseInput() {
  TransformInput input;
  input.proxyPort = "20080";
  input.ruleSetFolder = "/rt";
  // The host is given as a callable, so the transformer can ask for it only when it needs it;
  // TunPatchRules relies on this.
  input.apiHost = [] { return std::optional<std::string>("api.example.com"); };
  return input;
}

// Dumps the document compactly, so its formatting never matters, and parses the result so tests
// compare values rather than text; the expectation is not fatal, and on failure the unchanged
// input still parses.
Json rewrite(const Json& document, const TransformInput& input) {
  TransformOutput out = transformCoreConfig(document.dump(), input);
  EXPECT_TRUE(out.rewritten) << out.failure.value_or("");
  return Json::parse(out.text);
}

}  // namespace

// Mode 1 turns bypass sites into direct rules; the entry with a comma is refused, and the whole
// output must match the expected fixture byte for byte.
TEST(TransformerGolden, ClashDocumentWithTunPortAndBypassSites) {
  TransformInput input = baseInput();
  input.split.bypasserType = 1;
  input.split.bypassSiteList = {"first.example", "bad,entry", "second.example"};
  input.split.bypassSubList = {"google"};  // not used in this dialect
  TransformOutput out = transformCoreConfig(fixture("clash_input.json"), input);
  ASSERT_TRUE(out.rewritten) << out.failure.value_or("");
  EXPECT_EQ(out.text, fixture("clash_expected.json"));
  // A valid setting is used as given, so no corrected setting is reported.
  EXPECT_EQ(out.port, 20080);
  EXPECT_EQ(out.newProxyPort, std::nullopt);
  EXPECT_EQ(out.refusedSites, std::vector<std::string>{"bad,entry"});
}

TEST(TransformerGolden, SingBoxDocumentWithBypassSitesAndRuleSets) {
  TransformInput input = baseInput();
  input.split.bypasserType = 1;
  input.split.bypassSiteList = {"first.example", "second.example"};
  // An unknown tag and tags from the rule-set table are mixed to show in the golden output which
  // ones become rule sets.
  input.split.bypassSubList = {"google", "no-such-tag", "TikTok"};
  TransformOutput out = transformCoreConfig(fixture("singbox_input.json"), input);
  ASSERT_TRUE(out.rewritten) << out.failure.value_or("");
  EXPECT_EQ(out.text, fixture("singbox_expected.json"));
  EXPECT_EQ(out.port, 20080);  // the inbound listens where the system proxy points
  EXPECT_EQ(out.newProxyPort, std::nullopt);
}

// In mode 2 the bypass list is ignored and the route lists are empty, so only the cache file is
// disabled and "final" becomes "direct"; the unrelated member "x" stays in place.
TEST(TransformerGolden, SingBoxRouteModeWithEmptyListsOnlySetsCacheFileAndFinal) {
  TransformInput input = baseInput();
  input.split.bypasserType = 2;
  input.split.bypassSiteList = {"ignored.example"};
  TransformOutput out =
      transformCoreConfig(R"({"experimental":{},"route":{"rules":[],"final":"select"},"x":1})", input);
  ASSERT_TRUE(out.rewritten);
  EXPECT_EQ(out.text,
            "{\n  \"experimental\": {\n    \"cache_file\": {\n      \"enabled\": false\n    }\n  },\n"
            "  \"route\": {\n    \"rules\": [],\n    \"final\": \"direct\"\n  },\n  \"x\": 1\n}");
}

// Only a plain decimal 1 to 65535 is taken; leading zeros are accepted but the trimmed value is
// reported back, and anything else falls back to 7892 and reports that as the new setting.
TEST(TransformerClash, PortSettingTable) {
  struct Case {
    std::string setting;
    int mixedPort;
    std::optional<std::string> newSetting;
  };
  const std::vector<Case> cases = {
      {"20080", 20080, std::nullopt},
      {"0020080", 20080, "20080"},
      {"", 7892, "7892"},
      {"abc", 7892, "7892"},
      {"12ab", 7892, "7892"},
      {"0x50", 7892, "7892"},
      {"0", 7892, "7892"},      // not a port: never handed to the core
      {"65536", 7892, "7892"},  // above the port range
      {"99999999999999999999", 7892, "7892"},
      {"-80", 7892, "7892"},
      {"65535", 65535, std::nullopt},
      {"1", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    TransformInput input = baseInput();
    input.proxyPort = c.setting;
    // Any "port" and "socks-port" the server sent are removed, leaving "mixed-port" as the single
    // listening member.
    TransformOutput out = transformCoreConfig(R"({"port":1,"socks-port":2,"rules":["MATCH,PROXY"]})", input);
    ASSERT_TRUE(out.rewritten) << c.setting;
    Json doc = Json::parse(out.text);
    EXPECT_EQ(doc["mixed-port"], c.mixedPort) << c.setting;
    // The port must be written as a JSON integer, not as the text it came from.
    EXPECT_TRUE(doc["mixed-port"].is_number_integer());
    EXPECT_FALSE(doc.contains("port"));
    EXPECT_FALSE(doc.contains("socks-port"));
    EXPECT_EQ(out.newProxyPort, c.newSetting) << c.setting;
  }
}

TEST(TransformerClash, RulesAndModes) {
  TransformInput off = baseInput();
  // No "rules" and split tunnelling off: an empty list is added last.
  EXPECT_EQ(transformCoreConfig(R"({"a":1})", off).text,
            "{\n  \"a\": 1,\n  \"mixed-port\": 20080,\n  \"rules\": []\n}");
  // "rules" of the wrong type is replaced in its place.
  Json wrongType = rewrite(Json::parse(R"({"rules":"MATCH,DIRECT","z":0})"), off);
  // The replacement keeps the key's position, so "rules" is still the first member.
  EXPECT_EQ(wrongType.begin().key(), "rules");
  EXPECT_EQ(wrongType["rules"], Json::array());
  // Route mode puts PROXY rules in front, reversed; elements the server sent stay as they are.
  TransformInput route = baseInput();
  route.split.bypasserType = 2;
  route.split.routeSiteList = {"a.example", "b.example"};
  route.split.bypassSiteList = {"never.example"};
  // Route-site rules go in front in reverse order (a, b gives b first), and the non-string element
  // 1 the server sent is kept.
  Json routed = rewrite(Json::parse(R"({"rules":[1,"MATCH,DIRECT"]})"), route);
  EXPECT_EQ(routed["rules"],
            Json::parse(R"(["DOMAIN,b.example,PROXY","DOMAIN,a.example,PROXY",1,"MATCH,DIRECT"])"));
  // Any other mode adds nothing.
  TransformInput other = baseInput();
  // Mode 3 is neither bypass nor route, so even a filled bypass list adds no rule.
  other.split.bypasserType = 3;
  other.split.bypassSiteList = {"x.example"};
  EXPECT_EQ(rewrite(Json::parse(R"({"rules":[]})"), other)["rules"], Json::array());
}

// An entry is refused when it is empty, holds a comma or whitespace, breaks a line, or contains a
// control byte or one of the listed byte sequences, since any of these could alter a
// comma-separated rule.
TEST(TransformerClash, SiteEntriesThatWouldChangeARuleAreRefused) {
  const std::vector<std::string> bad = {"",
                                        "a.com,DIRECT",
                                        "a.com, b.com",
                                        " a.com",
                                        "a.com\t",
                                        "a.com\nDOMAIN,b.com",
                                        "a.com\r",
                                        std::string("a\0b", 3),
                                        "a\x7f"
                                        "b",
                                        "a\xC2\xA0"
                                        "b",
                                        "a\xE3\x80\x80"
                                        "b"};
  // Both modes and both dialects go through the same check and must report the same refused
  // entries in their original order.
  for (int mode : {1, 2}) {
    TransformInput input = baseInput();
    input.split.bypasserType = mode;
    std::vector<std::string> list = bad;
    list.push_back("ok.example");
    (mode == 1 ? input.split.bypassSiteList : input.split.routeSiteList) = list;
    TransformOutput clash = transformCoreConfig(R"({"rules":[]})", input);
    ASSERT_TRUE(clash.rewritten);
    EXPECT_EQ(Json::parse(clash.text)["rules"],
              Json::array({mode == 1 ? "DOMAIN,ok.example,DIRECT" : "DOMAIN,ok.example,PROXY"}));
    EXPECT_EQ(clash.refusedSites, bad);
    TransformOutput singBox = transformCoreConfig(R"({"route":{"rules":[]}})", input);
    ASSERT_TRUE(singBox.rewritten);
    // The sing-box rule lists only the accepted name.
    EXPECT_EQ(Json::parse(singBox.text)["route"]["rules"][0]["domain"], Json::array({"ok.example"}));
    EXPECT_EQ(singBox.refusedSites, bad);
  }
  // Punycode and names with non-ASCII bytes outside the refused ones pass the check.
  EXPECT_TRUE(veltra::isSafeSiteEntry("xn--bcher-kva.example"));
  EXPECT_TRUE(
      veltra::isSafeSiteEntry("b\xC3\xBC"
                              "cher.example"));
}

// "*." (or "+.") before a name stands for the name and every name under it: the suffix rule of
// each dialect. Plain names stay exact rules, in the same order as before.
TEST(TransformerRules, WildcardEntriesBecomeSuffixRules) {
  // "*." alone has nothing after the prefix, so it is refused in both dialects.
  TransformInput input = baseInput();
  input.split.bypasserType = 2;
  input.split.routeSiteList = {"*.a.example", "b.example", "+.c.example", "*."};
  TransformOutput clash = transformCoreConfig(R"({"rules":["MATCH,DIRECT"]})", input);
  ASSERT_TRUE(clash.rewritten);
  // Clash rules are still reversed, wildcards becoming DOMAIN-SUFFIX rules: c.example was last in
  // the list and comes first.
  EXPECT_EQ(Json::parse(clash.text)["rules"], Json::parse(R"(["DOMAIN-SUFFIX,c.example,PROXY",
      "DOMAIN,b.example,PROXY","DOMAIN-SUFFIX,a.example,PROXY","MATCH,DIRECT"])"));
  EXPECT_EQ(clash.refusedSites, std::vector<std::string>{"*."});
  TransformOutput singBox = transformCoreConfig(R"({"route":{"rules":[]}})", input);
  ASSERT_TRUE(singBox.rewritten);
  // sing-box gathers everything into one rule with exact names and suffixes in list order, and
  // mode 2 sends it to "select".
  EXPECT_EQ(
      Json::parse(singBox.text)["route"]["rules"],
      Json::parse(
          R"([{"domain":["b.example"],"domain_suffix":["a.example","c.example"],"outbound":"select"}])"));

  // Only wildcards: the sing-box rule has no empty "domain" list.
  input.split.bypasserType = 1;
  // In mode 1 the same rule goes to "direct" instead.
  input.split.bypassSiteList = {"*.only.example"};
  singBox = transformCoreConfig(R"({"route":{"rules":[]}})", input);
  EXPECT_EQ(Json::parse(singBox.text)["route"]["rules"],
            Json::parse(R"([{"domain_suffix":["only.example"],"outbound":"direct"}])"));
  clash = transformCoreConfig(R"({"rules":[]})", input);
  EXPECT_EQ(Json::parse(clash.text)["rules"], Json::parse(R"(["DOMAIN-SUFFIX,only.example,DIRECT"])"));
}

// TUN settings are patched only when "enable" is the JSON boolean true.
TEST(TransformerClash, TunPatchRules) {
  TransformInput input = baseInput();
  // "enable" as the text true: no patch.
  Json textTrue = rewrite(Json::parse(R"({"tun":{"enable":"true","stack":"x"}})"), input);
  EXPECT_EQ(textTrue["tun"], Json::parse(R"({"enable":"true","stack":"x"})"));
  // No IPv4 address at all: a "route-exclude-address" the server sent stays.
  input.apiHost = [] { return std::optional<std::string>(); };
  Json kept = rewrite(
      Json::parse(
          R"({"tun":{"enable":true,"route-exclude-address":["10.0.0.0/8"]},"proxies":[{"server":"h.example"}]})"),
      input);
  // With no IPv4 address among the API host and the proxy servers, the server's exclusion list is
  // kept, yet the device id is still set.
  EXPECT_EQ(kept["tun"]["route-exclude-address"], Json::array({"10.0.0.0/8"}));
  EXPECT_EQ(kept["tun"]["device-id"], veltra::kTunDeviceId);
  // An IPv4 API host comes last, after the proxies, and only once.
  input.apiHost = [] { return std::optional<std::string>("192.0.2.9"); };
  // The API host is also the first proxy's server, so it must not appear twice.
  Json withHost = rewrite(
      Json::parse(
          R"({"tun":{"enable":true,"route-exclude-address":["10.0.0.0/8"]},"proxies":[{"server":"192.0.2.9"},{"server":"192.0.2.1"}]})"),
      input);
  // Each IPv4 address becomes a /32 entry, and the server's own exclusion list is replaced rather
  // than extended.
  EXPECT_EQ(withHost["tun"]["route-exclude-address"], Json::array({"192.0.2.9/32", "192.0.2.1/32"}));
  // The API host is only asked for when TUN is requested.
  bool asked = false;
  // The flag is captured by reference so the test can see whether the transformer called the
  // callable.
  input.apiHost = [&] {
    asked = true;
    return std::optional<std::string>();
  };
  rewrite(Json::parse(R"({"tun":{"enable":false}})"), input);
  EXPECT_FALSE(asked);
}

TEST(TransformerDialect, RouteNullIsClashAndEmptyRouteIsSingBox) {
  TransformInput input = baseInput();
  input.split.bypasserType = 2;
  // A null "route" counts as Clash, so "mixed-port" is added and "route" stays null.
  Json nullRoute = rewrite(Json::parse(R"({"route":null})"), input);
  EXPECT_EQ(nullRoute["mixed-port"], 20080);
  EXPECT_TRUE(nullRoute["route"].is_null());
  // An empty route object: nothing at all is added, not even "final".
  TransformOutput empty = transformCoreConfig(R"({"route":{},"experimental":"x"})", input);
  EXPECT_EQ(empty.text, "{\n  \"route\": {},\n  \"experimental\": \"x\"\n}");
  // A route whose rules are not a list: nothing.
  EXPECT_EQ(rewrite(Json::parse(R"({"route":{"rules":{}}})"), input)["route"],
            Json::parse(R"({"rules":{}})"));
}

// The system proxy points at the port setting; the sing-box core must listen there too.
TEST(TransformerSingBox, TheLocalProxyInboundListensOnThePortSetting) {
  // Each case names what it checks, the port setting, the "inbounds" text before and after, and
  // the corrected setting expected.
  struct Case {
    const char* what;
    std::string setting;
    std::string inbounds;  // the document's "inbounds"
    std::string expected;  // its "inbounds" afterwards
    std::optional<std::string> newSetting;
  };
  // The inbound chosen is the first mixed one, otherwise the first http or socks one; with none,
  // nothing changes and no corrected setting is reported even for an invalid one.
  const std::vector<Case> cases = {
      {"a mixed inbound on another port", "20080",
       R"([{"type":"mixed","listen":"127.0.0.1","listen_port":7890}])",
       R"([{"type":"mixed","listen":"127.0.0.1","listen_port":20080}])", std::nullopt},
      {"the mixed one, not the http or tun before it", "20080",
       R"([{"type":"tun"},{"type":"http","listen_port":1},{"type":"mixed","listen_port":2}])",
       R"([{"type":"tun"},{"type":"http","listen_port":1},{"type":"mixed","listen_port":20080}])",
       std::nullopt},
      {"without a mixed one, the first http or socks one", "20080",
       R"([{"type":"socks","listen_port":1},{"type":"http","listen_port":2}])",
       R"([{"type":"socks","listen_port":20080},{"type":"http","listen_port":2}])", std::nullopt},
      {"a port given as text is replaced by an integer", "20080",
       R"([{"type":"mixed","listen_port":"7890"}])", R"([{"type":"mixed","listen_port":20080}])",
       std::nullopt},
      {"a missing port is added", "20080", R"([{"type":"mixed","listen":"127.0.0.1"}])",
       R"([{"type":"mixed","listen":"127.0.0.1","listen_port":20080}])", std::nullopt},
      {"a setting that is not a port", "abc", R"([{"type":"mixed","listen_port":7890}])",
       R"([{"type":"mixed","listen_port":7892}])", "7892"},
      {"leading zeros", "0020080", R"([{"type":"mixed","listen_port":7890}])",
       R"([{"type":"mixed","listen_port":20080}])", "20080"},
      {"no local proxy inbound: left as it is", "abc", R"([{"type":"tun"},"x",{"type":7}])",
       R"([{"type":"tun"},"x",{"type":7}])", std::nullopt},
      {"inbounds that are not a list", "20080", R"({"type":"mixed"})", R"({"type":"mixed"})", std::nullopt},
  };
  for (const Case& c : cases) {
    TransformInput input = baseInput();
    input.proxyPort = c.setting;
    // The route object makes the document a sing-box one, so the inbounds path runs instead of the
    // Clash port members.
    const std::string text = R"({"inbounds":)" + c.inbounds + R"(,"route":{"rules":[]}})";
    TransformOutput out = transformCoreConfig(text, input);
    ASSERT_TRUE(out.rewritten) << c.what;
    Json doc = Json::parse(out.text);
    EXPECT_EQ(doc["inbounds"], Json::parse(c.expected)) << c.what;
    // Rewriting the port must not move "inbounds" from first place in the document.
    EXPECT_EQ(doc.begin().key(), "inbounds") << c.what;  // in its place
    EXPECT_FALSE(doc.contains("mixed-port")) << c.what;  // no Clash member in this dialect
    EXPECT_EQ(out.newProxyPort, c.newSetting) << c.what;
  }
}

// A tag missing from the table still yields a rule-set rule to "select", the server's own rule
// sets are emptied and "final" becomes "direct".
TEST(TransformerDialect, SingBoxRouteModeRuleSetsAndServerRuleSetDropped) {
  TransformInput input = baseInput();
  input.split.bypasserType = 2;
  input.split.routeSubList = {"no-such-tag"};
  Json doc = rewrite(Json::parse(R"({"route":{"rules":[],"rule_set":[{"tag":"s"}]}})"), input);
  EXPECT_EQ(doc["route"]["rules"], Json::parse(R"([{"rule_set":["no-such-tag"],"outbound":"select"}])"));
  EXPECT_EQ(doc["route"]["rule_set"], Json::array());
  EXPECT_EQ(doc["route"]["final"], "direct");
}

// Whatever cannot be rewritten comes back as the same text; a failure is reported for text that
// does not parse, nests too deep or holds the listed raw bytes, but not for valid JSON that is
// simply not an object.
TEST(TransformerBadInput, ReturnsTheInputUnchanged) {
  TransformInput input = baseInput();
  struct Case {
    std::string text;
    bool failure;
  };
  const std::vector<Case> cases = {
      {"not json", true},
      {"{\"a\":", true},
      {"", true},
      {"[1,2]", false},
      {"42", false},
      {"\"text\"", false},
      {"null", false},
      {std::string(100000, '[') + std::string(100000, ']'), true},
      {"{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}", true},
      {"{\"a\":\"\xFF\xFE\"}", true},
  };
  for (const Case& c : cases) {
    TransformOutput out = transformCoreConfig(c.text, input);
    EXPECT_FALSE(out.rewritten) << c.text.substr(0, 20);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.failure.has_value(), c.failure) << c.text.substr(0, 20);
  }
  // Brackets inside strings do not count as nesting.
  std::string brackets = "{\"a\":\"" + std::string(1000, '[') + "\"}";
  EXPECT_TRUE(transformCoreConfig(brackets, input).rewritten);
}

// "google" has a row in the rule-set table, so using it needs a folder; without one the rewrite
// fails and the input text is returned.
TEST(TransformerBadInput, RuleSetsWithoutFolderFailTheRewrite) {
  TransformInput input = baseInput();
  input.ruleSetFolder.reset();
  input.split.bypasserType = 1;
  input.split.bypassSubList = {"google"};
  const std::string text = R"({"route":{"rules":[]}})";
  TransformOutput out = transformCoreConfig(text, input);
  EXPECT_FALSE(out.rewritten);
  EXPECT_TRUE(out.failure.has_value());
  EXPECT_EQ(out.text, text);
  // A tag without a row needs no folder.
  input.split.bypassSubList = {"no-such-tag"};
  // A tag with no row in the table is written by name only, so a missing folder does not matter.
  EXPECT_TRUE(transformCoreConfig(text, input).rewritten);
}

// Four dot-separated decimal parts of at most 255 each; leading zeros are allowed, while empty
// parts, signs, spaces, letters and IPv6 are not.
TEST(TransformerHelpers, IsIpv4) {
  for (const char* yes : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "001.2.3.4"}) {
    EXPECT_TRUE(veltra::isIpv4(yes)) << yes;
  }
  for (const char* no : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.", "1000.1.1.1", "a.b.c.d",
                         "1.2.3.-4", "", " 1.2.3.4", "1.2.3.4 ", "::1"}) {
    EXPECT_FALSE(veltra::isIpv4(no)) << no;
  }
}

// The table holds 15 rows, each with icon, name and a data object; dump() is compared as text, so
// member order inside a row matters too.
TEST(TransformerHelpers, RuleSetTable) {
  Json table = veltra::rawRuleSetJson();
  ASSERT_EQ(table.size(), 15u);
  EXPECT_EQ(
      table[0].dump(),
      R"({"icon":"microsoft.png","name":"Microsoft","data":{"tag":"microsoft","type":"local","format":"binary","path":"microsoft-cn.srs"}})");
  EXPECT_EQ(table[8]["data"]["tag"], "primeVideo");
  EXPECT_EQ(table[11]["data"]["tag"], "TikTok");
  EXPECT_EQ(table[14]["data"]["path"], "telegramip.srs");
}

// The secret the client writes is the one it reads back, beside the address, in both dialects;
// and it sits where that dialect's core looks.
TEST(ControllerSettings, ReadsBackTheSecretItWroteInBothDialects) {
  // Each case gives a document, the JSON pointer where the secret must land and the address
  // expected back.
  struct Case {
    const char* document;
    const char* secretPointer;  // where the core finds the secret
    std::optional<std::string> address;
  };
  // Clash documents take the secret at the top level and sing-box ones under
  // experimental.clash_api; a sing-box "experimental" that is not an object gets one, and a
  // top-level controller is not read there.
  const std::vector<Case> cases = {
      {R"({"external-controller":" 127.0.0.1:9090 ","mixed-port":7892})", "/secret", " 127.0.0.1:9090 "},
      // The written spelling comes first, whatever another spelling held.
      {R"({"externalController":"127.0.0.1:1","external-controller-secret":"old","secret":null})", "/secret",
       "127.0.0.1:1"},
      {R"({"route":null,"experimental":{"cache_file":{}},"external_controller":"127.0.0.1:2"})", "/secret",
       "127.0.0.1:2"},
      {R"({"route":{},"experimental":{"clash_api":{"external_controller":"[::1]:9090","secret":"old"}}})",
       "/experimental/clash_api/secret", "[::1]:9090"},
      {R"({"route":{"final":"proxy"},"external-controller":"127.0.0.1:3"})", "/experimental/clash_api/secret",
       std::nullopt},
      {R"({"route":{},"experimental":"x"})", "/experimental/clash_api/secret", std::nullopt},
      // The dialect decides alone: without "route" the document is a Clash one wherever it names a
      // controller.
      {R"({"route":null,"experimental":{"clash_api":null}})", "/secret", std::nullopt},
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:4"}},"external-controller":"127.0.0.1:5"})",
       "/secret", "127.0.0.1:5"},
  };
  // Each document is written, parsed and read back, so writer and reader must agree on the
  // location.
  for (const Case& c : cases) {
    const auto written = veltra::withControllerSecret(c.document, "s-new");
    ASSERT_TRUE(written.has_value()) << c.document;
    const Json document = Json::parse(*written);
    EXPECT_EQ(document.at(Json::json_pointer(c.secretPointer)), "s-new") << c.document;
    const bool underApi = std::string(c.secretPointer) != "/secret";
    // A top-level "secret" exists only in the Clash dialect; sing-box documents must not gain one.
    EXPECT_EQ(document.contains("secret"), !underApi) << c.document;
    const veltra::ControllerSettings read = veltra::controllerSettingsOf(document);
    EXPECT_EQ(read.secret, std::optional<std::string>("s-new")) << c.document;
    EXPECT_EQ(read.address, c.address) << c.document;
  }

  // Non-object, unparsable or too deeply nested text gets no secret at all.
  for (const std::string& text : std::vector<std::string>{
           "[1]", "not json", "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}"}) {
    EXPECT_FALSE(veltra::withControllerSecret(text, "s").has_value()) << text.substr(0, 20);
  }
  // The first spelling that is set decides: one that is not a string names nothing.
  const auto odd = veltra::controllerSettingsOf(
      Json::parse(R"({"external-controller":9090,"external_controller":"127.0.0.1:1","secret":["s"]})"));
  EXPECT_FALSE(odd.address.has_value());
  EXPECT_FALSE(odd.secret.has_value());
  // A document that is not an object yields no address.
  EXPECT_FALSE(veltra::controllerSettingsOf(Json::parse("[]")).address.has_value());
}
