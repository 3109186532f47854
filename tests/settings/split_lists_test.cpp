// The split-tunnelling list controllers: what they store, what they refuse, the events they
// fire, and what the configuration transformer then writes for a connect.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "bean/events.h"
#include "controller/setting_input.h"
#include "controller/split_list_controllers.h"
#include "fake_controllers.h"
#include "services/config_transformer_service.h"
#include "settings_fixture.h"
#include "veltra/test/qt_async.h"

using namespace veltra;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

namespace {

// Counts every AppUpdate published on the global event bus, so tests can check how many changes
// the controllers reported.
class SplitLists : public veltra::test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    updates_ = GlobalData::eventBus().listen<AppUpdate>([this](const AppUpdate&) { ++appUpdates_; });
  }
  void TearDown() override {
    // The subscription is cancelled before the base teardown resets global state, so the callback
    // cannot run against a test that is being destroyed.
    updates_.cancel();
    SettingsFixture::TearDown();
  }
  // Processes pending events twice before reading the count, so that updates delivered through the
  // event loop are included.
  int settledUpdates() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return appUpdates_;
  }
  // Searches the transformer's raw rule set for the row whose data.tag matches. An unknown tag
  // fails the test and returns a null Json.
  static Json ruleRow(const std::string& tag) {
    for (const Json& row : ConfigTransformerService::rawRuleSet()) {
      if (row["data"]["tag"] == tag) return row;
    }
    ADD_FAILURE() << "no rule set " << tag;
    return Json();
  }
  // Builds route arguments with an integer type, the form initData reads the list mode from.
  static QVariantMap route(int type) { return QVariantMap{{QStringLiteral("type"), type}}; }

  EventBus::Subscription updates_;
  int appUpdates_ = 0;
};

struct WebsiteCase {
  const char* name;
  QString text;
  WebsiteRefusal refusal;
};

}  // namespace

// Only 1 to 5 ASCII digits whose value lies in 1..65535 are accepted, and the text is returned
// exactly as typed. For example, "08080" is kept with its zero, "00000" is 0 and refused, and
// "008080" is refused for having six digits even though 8080 is in range.
TEST(ProxyPortField, OnlyOneToFiveAsciiDigitsInRangeAreAccepted) {
  const std::vector<std::pair<QString, std::optional<QString>>> cases = {
      {"20080", QString("20080")},
      {"1", QString("1")},
      {"65535", QString("65535")},
      {"08080", QString("08080")},  // kept as typed
      {"0", std::nullopt},
      {"00000", std::nullopt},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"80a", std::nullopt},
      {"-80", std::nullopt},
      {"+80", std::nullopt},
      {"8\u00A00", std::nullopt},  // no-break space
      {"80\u2003", std::nullopt},  // em space
      {"\u300080", std::nullopt},  // ideographic space
      {"8\u200B0", std::nullopt},  // zero-width space
      {"\t80", std::nullopt},
      {"8\u00010", std::nullopt},      // a control character
      {"\u202E08", std::nullopt},      // right-to-left override
      {"\u0668\u0660", std::nullopt},  // Arabic-Indic digits
      {"\uFF18\uFF10", std::nullopt},  // full-width digits
      {"80\n", std::nullopt},
      {QString::fromUtf8("8\0"
                         "0",
                         3),
       std::nullopt},
      {"\U0001F600", std::nullopt},
      {"008080", std::nullopt},  // more than five digits
      {QString(10000, '1'), std::nullopt},
  };
  for (const auto& [typed, expected] : cases) {
    EXPECT_EQ(acceptProxyPortText(typed), expected) << typed.toStdString();
  }
}

TEST_F(SplitLists, WebsitesAreAddedNewestFirstIntoTheListOfTheRoutesMode) {
  AddWebsiteController bypass;
  // Type 1 edits bypassSiteList and type 2 edits routeSiteList. Each add is placed at the front,
  // so b.example comes before a.example.
  bypass.initData(route(1));
  AddWebsiteController routed;
  routed.initData(route(2));
  EXPECT_EQ(bypass.type(), 1);
  EXPECT_EQ(routed.type(), 2);

  EXPECT_TRUE(bypass.addWeb("a.example"));
  EXPECT_TRUE(bypass.addWeb("b.example"));
  EXPECT_TRUE(routed.addWeb("c.example"));
  EXPECT_EQ(GlobalData::appData().bypassSiteList, (Strings{"b.example", "a.example"}));
  EXPECT_EQ(GlobalData::appData().routeSiteList, (Strings{"c.example"}));
  EXPECT_EQ(bypass.websites(), GlobalData::appData().bypassSiteList);
  // Three successful adds give exactly three AppUpdate events, and they leave a save pending
  // without showing any toast.
  EXPECT_EQ(settledUpdates(), 3);
  EXPECT_TRUE(GlobalData::hasPendingSave());
  EXPECT_TRUE(toasts().isEmpty());

  bypass.remove("a.example");
  bypass.remove("not.listed");  // nothing to remove: no event
  EXPECT_EQ(GlobalData::appData().bypassSiteList, (Strings{"b.example"}));
  // Removing a.example fires one event, so the count is 4. Removing an entry that is not listed
  // fires none.
  EXPECT_EQ(settledUpdates(), 4);

  // The debounced save writes the lists under their own names.
  clock_.advance(GlobalData::kSaveDelay);
  EXPECT_FALSE(GlobalData::hasPendingSave());
}

TEST_F(SplitLists, RefusedWebsitesLeaveTheListAndTheSavedStateUnchanged) {
  const std::vector<WebsiteCase> cases = {
      {"duplicate", "a.example", WebsiteRefusal::duplicate},
      {"empty", "", WebsiteRefusal::empty},
      {"blanks", "   ", WebsiteRefusal::empty},
      {"unicode blanks", "\u00A0\u3000", WebsiteRefusal::empty},
      {"inner blank", "b .example", WebsiteRefusal::notAHost},
      {"comma", "b.example,DIRECT", WebsiteRefusal::notAHost},
      {"tab", "b\t.example", WebsiteRefusal::notAHost},
      {"line break", "b.example\nDOMAIN,c.example", WebsiteRefusal::notAHost},
      {"nul", QString::fromUtf8("b\0c", 3), WebsiteRefusal::notAHost},
      {"delete", "b\u007Fc", WebsiteRefusal::notAHost},
      {"no-break space", "b\u00A0c", WebsiteRefusal::notAHost},
      {"zero-width space", "b\u200Bc", WebsiteRefusal::notAHost},
      {"line separator", "b\u2028c", WebsiteRefusal::notAHost},
      {"too long a host", QString(250, 'x') + ".example", WebsiteRefusal::tooLong},
      {"too long", QString(10000, 'x'), WebsiteRefusal::tooLong},
  };
  AddWebsiteController web;
  web.initData(route(2));
  ASSERT_TRUE(web.addWeb("a.example"));
  // The pending save is flushed first, so a pending flag found at the end could only come from one
  // of the refused adds.
  clock_.advance(GlobalData::kSaveDelay);
  const int before = settledUpdates();
  clearToasts();
  for (const WebsiteCase& c : cases) {
    EXPECT_FALSE(web.addWeb(c.text)) << c.name;
    // Each refusal shows exactly one toast, with the text for its WebsiteRefusal kind.
    EXPECT_EQ(toasts(), QStringList{websiteRefusalText(c.refusal)}) << c.name;
    clearToasts();
  }
  EXPECT_EQ(GlobalData::appData().routeSiteList, (Strings{"a.example"}));
  EXPECT_EQ(web.websites(), (Strings{"a.example"}));
  EXPECT_EQ(settledUpdates(), before);
  EXPECT_FALSE(GlobalData::hasPendingSave());
  EXPECT_EQ(websiteRefusalText(WebsiteRefusal::duplicate), "The record already exists.");
  EXPECT_EQ(websiteRefusalText(WebsiteRefusal::empty), "The website cannot be empty.");
  EXPECT_EQ(websiteRefusalText(WebsiteRefusal::notAHost),
            "This is not a website address. Enter a name such as example.com.");

  // The answers follow the interface's language.
  veltra::test::useLanguage("de");
  clearToasts();
  EXPECT_FALSE(web.addWeb("a.example"));
  EXPECT_EQ(toasts(), QStringList{"Dieser Eintrag ist bereits vorhanden."});
  veltra::test::useLanguage("en");
}

// What a user pastes from a browser or types from habit becomes the host the core's rules can
// match; what holds no host name is refused and changes nothing.
TEST_F(SplitLists, TypedAddressesAreStoredAsTheHostTheRulesMatch) {
  // Stored hosts are lowercased and stripped of scheme, user info, port, path, query, fragment,
  // surrounding whitespace and a trailing dot. Non-ASCII names become their xn-- form, a
  // zero-width space is dropped, and a leading "+." is stored as "*.".
  const std::vector<std::pair<QString, std::string>> hosts = {
      {"https://Example.com/p?q=1", "example.com"},
      {"http://user:pw@WWW.Example.com:8443/a#b", "www.example.com"},
      {"  spaced.example\n", "spaced.example"},
      {"dot.example.", "dot.example"},
      {"port.example:443", "port.example"},
      {"//cdn.example.net/lib.js", "cdn.example.net"},
      {"\u4f8b\u3048.jp", "xn--r8jz45g.jp"},
      {"b\u00FCcher.example", "xn--bcher-kva.example"},
      {"zero\u200Bwidth.example", "zerowidth.example"},  // as a browser maps it
      {"*.Wild.example", "*.wild.example"},
      {"+.plus.example", "*.plus.example"},
      {"https://*.scheme.example/x", "*.scheme.example"},
  };
  AddWebsiteController web;
  web.initData(route(2));
  for (const auto& [typed, stored] : hosts) {
    EXPECT_TRUE(web.addWeb(typed)) << typed.toStdString();
    EXPECT_EQ(GlobalData::appData().routeSiteList.front(), stored) << typed.toStdString();
  }
  // The same name in another spelling or the other wildcard habit is already listed.
  for (const QString& again :
       {QString("EXAMPLE.COM"), QString("https://example.com/other"), QString("*.plus.example")}) {
    clearToasts();
    EXPECT_FALSE(web.addWeb(again)) << again.toStdString();
    EXPECT_EQ(toasts(), QStringList{websiteRefusalText(WebsiteRefusal::duplicate)}) << again.toStdString();
  }

  // All of these are refused as not a host. They include single-label names, IP literals, bare or
  // inner wildcards, empty labels, labels that start or end with a hyphen, a 64-character label, a
  // port that is not numeric, separators and control characters, and lone surrogates.
  const std::vector<QString> noHost = {
      "http://x",
      "localhost",
      "*",
      "#",
      "*.",
      "+.",
      "10.0.0.1",
      "http://192.168.1.1:8080/",
      "[::1]",
      "port.example:http",
      "foo.*.example",
      "a..example",
      "-dash.example",
      "dash-.example",
      QString("%1.example").arg(QString(64, 'l')),
      "ex ample.com",
      "b.example,DIRECT",
      "b.example\nDOMAIN,c.example",
      QString::fromUtf8("b\0c.example", 11),
      QString(QChar(0xD800)) + QStringLiteral(".example"),  // a lone surrogate, not "?"
      QStringLiteral("lone") + QChar(0xDC00) + QStringLiteral(".example"),
  };
  const Strings before = GlobalData::appData().routeSiteList;
  for (const QString& bad : noHost) {
    clearToasts();
    EXPECT_FALSE(web.addWeb(bad)) << bad.toStdString();
    EXPECT_EQ(toasts(), QStringList{websiteRefusalText(WebsiteRefusal::notAHost)}) << bad.toStdString();
  }
  // After all the refusals, the route list is exactly as it was before them.
  EXPECT_EQ(GlobalData::appData().routeSiteList, before);
}

TEST_F(SplitLists, RuleTagsFollowTicksNewestFirstAndEachModeKeepsItsOwnList) {
  AddRuleController rules;
  rules.initData(route(1));
  // Rule tags are added newest first and never twice. The count of 3 comes from two new tags plus
  // one removal; ticking google again adds nothing and fires no event.
  rules.addRule(ruleRow("google"));
  rules.addRule(ruleRow("netflix"));
  rules.addRule(ruleRow("google"));  // already ticked: not listed twice
  EXPECT_EQ(GlobalData::appData().bypassSubList, (Strings{"netflix", "google"}));
  EXPECT_TRUE(rules.contains(ruleRow("google")));
  rules.remove(ruleRow("google"));
  EXPECT_EQ(GlobalData::appData().bypassSubList, (Strings{"netflix"}));
  EXPECT_FALSE(rules.contains(ruleRow("google")));
  EXPECT_EQ(settledUpdates(), 3);

  // A row without a text tag changes nothing.
  rules.addRule(Json{{"name", "x"}, {"data", {{"tag", 5}}}});
  rules.addRule(Json::array());
  EXPECT_EQ(GlobalData::appData().bypassSubList, (Strings{"netflix"}));

  AddRuleController other;
  other.initData(route(2));
  EXPECT_TRUE(other.websites().empty());
  // The mode-2 controller edits routeSubList only, and bypassSubList keeps its earlier contents.
  other.addRule(ruleRow("youtube"));
  EXPECT_EQ(GlobalData::appData().routeSubList, (Strings{"youtube"}));
  EXPECT_EQ(GlobalData::appData().bypassSubList, (Strings{"netflix"}));

  // Opening the mode-1 route again shows that mode's ticks.
  AddRuleController again;
  again.initData(route(1));
  EXPECT_EQ(again.websites(), (Strings{"netflix"}));
  // A route without an integer type edits the mode-2 lists.
  AddRuleController untyped;
  // The type here is the string "1", so type() reads as 0 and the controller works on the mode-2
  // list, which holds youtube.
  untyped.initData(QVariantMap{{QStringLiteral("type"), QStringLiteral("1")}});
  EXPECT_EQ(untyped.type(), 0);
  EXPECT_EQ(untyped.websites(), (Strings{"youtube"}));
}

// The lists as the two pages leave them, and the mode as the split-tunnelling page sets it
// through the node controller: what the configuration transformer then writes for a connect.
TEST_F(SplitLists, TheTransformerWritesTheEditedListsForAConnect) {
  ConfigTransformerService transformer;
  // Rule-set assets come from the build's asset folder and runtime files go under the temporary
  // folder. initSrs is run to completion before any transform.
  transformer.setAssetFolderForTesting(VELTRA_RULE_SET_ASSETS);
  transformer.setRuntimeFolderForTesting(path("runtime"));
  veltra::test::runTask(transformer.initSrs());
  veltra::test::PageControllers controllers;
  controllers.registerAll();
  NodeController& node = *controllers.node;

  AddWebsiteController directSites;
  directSites.initData(route(1));
  AddRuleController directRules;
  directRules.initData(route(1));
  ASSERT_TRUE(directSites.addWeb("a.example"));
  ASSERT_TRUE(directSites.addWeb("b.example"));
  EXPECT_FALSE(directSites.addWeb("a.example"));         // duplicate
  // A comma would let the entry add a Clash rule of its own, so it is refused like a line break.
  EXPECT_FALSE(directSites.addWeb("c.example,DIRECT"));  // would add a rule of its own
  EXPECT_FALSE(directSites.addWeb("c.example\nMATCH"));
  directSites.remove("b.example");
  ASSERT_TRUE(directSites.addWeb("d.example"));
  directRules.addRule(ruleRow("google"));
  directRules.addRule(ruleRow("netflix"));
  directRules.remove(ruleRow("netflix"));

  AddWebsiteController routedSites;
  routedSites.initData(route(2));
  AddRuleController routedRules;
  routedRules.initData(route(2));
  ASSERT_TRUE(routedSites.addWeb("vpn.example"));
  ASSERT_TRUE(routedSites.addWeb("+.wild.example"));
  routedRules.addRule(ruleRow("youtube"));
  routedRules.addRule(ruleRow("ai"));

  const QString singBox = R"({"route":{"rules":[{"protocol":"dns","outbound":"dns-out"}]}})";
  const QString clash = R"({"rules":["MATCH,PROXY"]})";
  const std::string folder =
      QDir::toNativeSeparators(path("runtime")).toStdString() + QDir::separator().toLatin1();
  auto definition = [&](const char* tag, const char* file) {
    return Json{{"tag", tag}, {"type", "local"}, {"format", "binary"}, {"path", folder + file}};
  };

  // In mode 1, sing-box gets a domain rule in stored order (d, a) and a rule_set rule, both with
  // outbound direct, and no final. Clash gets DOMAIN lines in the order a, d, placed before MATCH.
  node.setBypasserType(1);  // "Direct Connection"
  Json doc = Json::parse(transformer.transformConfig(singBox).toStdString());
  EXPECT_EQ(doc["route"]["rules"], Json::parse(R"([{"protocol":"dns","outbound":"dns-out"},
      {"domain":["d.example","a.example"],"outbound":"direct"},
      {"rule_set":["google"],"outbound":"direct"}])"));
  // Each ticked tag gets a local binary rule-set definition whose path points into the runtime
  // folder.
  EXPECT_EQ(doc["route"]["rule_set"], Json::array({definition("google", "google.srs")}));
  EXPECT_FALSE(doc["route"].contains("final"));
  doc = Json::parse(transformer.transformConfig(clash).toStdString());
  EXPECT_EQ(doc["rules"],
            Json::parse(R"(["DOMAIN,a.example,DIRECT","DOMAIN,d.example,DIRECT","MATCH,PROXY"])"));

  // In mode 2 the outbound is select. The stored "*.wild.example" is written as a domain_suffix
  // "wild.example", and final is set to direct.
  node.setBypasserType(2);  // "Route via VPN": the other lists, and everything else goes direct
  doc = Json::parse(transformer.transformConfig(singBox).toStdString());
  EXPECT_EQ(doc["route"]["rules"], Json::parse(R"([{"protocol":"dns","outbound":"dns-out"},
      {"domain":["vpn.example"],"domain_suffix":["wild.example"],"outbound":"select"},
      {"rule_set":["ai","youtube"],"outbound":"select"}])"));
  EXPECT_EQ(doc["route"]["rule_set"],
            Json::array({definition("ai", "ai.srs"), definition("youtube", "youtube.srs")}));
  EXPECT_EQ(doc["route"]["final"], "direct");
  doc = Json::parse(transformer.transformConfig(clash).toStdString());
  EXPECT_EQ(doc["rules"],
            Json::parse(R"(["DOMAIN,vpn.example,PROXY","DOMAIN-SUFFIX,wild.example,PROXY","MATCH,PROXY"])"));

  // Entries that reached the saved state some other way (an older version's file): an address
  // is reduced to its host, what is no host is left out and named in the log.
  Strings& saved = GlobalData::appDataForTesting().routeSiteList;
  // Writing straight into the saved state skips addWeb's checks, so the transformer has to handle
  // the raw entries itself.
  saved.insert(saved.begin(), {"https://Old.example/page?x=1", "x.example,DIRECT"});
  doc = Json::parse(transformer.transformConfig(clash).toStdString());
  // The URL entry is written as old.example after the existing entries. The comma entry is left
  // out of the rules and named in the log.
  EXPECT_EQ(doc["rules"], Json::parse(R"(["DOMAIN,vpn.example,PROXY","DOMAIN-SUFFIX,wild.example,PROXY",
      "DOMAIN,old.example,PROXY","MATCH,PROXY"])"));
  QFile log(AppLogger::currentFilePath());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(log.readAll().contains(R"(Split-tunnel site entry left out of the rules: "x.example,DIRECT")"));

  // In mode 0, neither rules nor rule_set definitions come from the lists, but the stored lists
  // themselves are left as they were.
  node.setBypasserType(0);  // off: the lists stay, and nothing of them is written
  doc = Json::parse(transformer.transformConfig(singBox).toStdString());
  EXPECT_EQ(doc["route"]["rules"], Json::parse(R"([{"protocol":"dns","outbound":"dns-out"}])"));
  EXPECT_FALSE(doc["route"].contains("rule_set"));
  doc = Json::parse(transformer.transformConfig(clash).toStdString());
  EXPECT_EQ(doc["rules"], Json::parse(R"(["MATCH,PROXY"])"));
  EXPECT_EQ(GlobalData::appData().bypassSiteList, (Strings{"d.example", "a.example"}));
  EXPECT_EQ(GlobalData::appData().routeSubList, (Strings{"ai", "youtube"}));
}
