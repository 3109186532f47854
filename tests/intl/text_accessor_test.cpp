/*
 * Tests the S text getters against the catalogue data files. Each getter's built-in default must
 * equal the English file's text, and placeholders are filled with values wrapped in Unicode
 * isolate marks. The getter keys plus kUnreadKeys must make up the English catalogue exactly.
 * Loading a locale installs its catalogue, or falls back to English, and sets the default locale.
 * QLocale conversion and expiry-date formatting are checked too. The fixture resets the message
 * registry around every test, so no loaded catalogue leaks between them.
 */
#include "catalogue_data_files.h"
#include "generated/intl/messages_all.h"
#include "generated/l10n.h"
#include "getter_table.h"
#include "model/user_data.h"

#include <gtest/gtest.h>

#include <set>

namespace veltra {
namespace {

using test::allGetters;

// The keys held by every catalogue that no getter reads.
const std::set<std::string> kUnreadKeys = {"appsSelected",
                                           "best",
                                           "connectionModeProxy",
                                           "connectionModeTun",
                                           "expirationNotification",
                                           "first0DaysFreeThen1",
                                           "getPremium",
                                           "halfyearprice",
                                           "hiighSpeedServiceIn170LocationEnjoyHighSpeed",
                                           "localMachine",
                                           "monthprice",
                                           "noChargeBeforeTheTrialPeriodExpiresCancelAnytime",
                                           "noData",
                                           "password",
                                           "pleaseFillInTheInformation",
                                           "privacyPolicy",
                                           "privilegedService",
                                           "quarterprice",
                                           "renew",
                                           "restorenpurchase",
                                           "subscription",
                                           "termsOfService",
                                           "tunStartFailedNotice",
                                           "weekprice",
                                           "yearprice",
                                           "yourVipAccountHasExpired"};

// at() throws on a missing key, so a getter whose key is absent from the file fails its test
// instead of being compared with an empty string.
QString fromFile(const nlohmann::ordered_json& cat, const std::string& key) {
  return QString::fromStdString(cat.at(key).get<std::string>());
}

class TextAccessorTest : public ::testing::Test {
 protected:
  // Resetting at both ends means each test starts with nothing loaded, which the default-text
  // checks rely on.
  void SetUp() override { intl::resetForTesting(); }
  void TearDown() override { intl::resetForTesting(); }
};

TEST_F(TextAccessorTest, EveryGetterDefaultIsTheEnglishCatalogueText) {
  const auto en = test::catalogueFromFile("en");
  ASSERT_TRUE(en.has_value());
  std::set<std::string> keys;
  for (const auto& row : allGetters()) {
    keys.insert(row.key);
  }
  // The count is of distinct keys, so two getters sharing a key count once; adding or removing a
  // getter changes it.
  EXPECT_EQ(keys.size(), 174u);
  keys.insert(kUnreadKeys.begin(), kUnreadKeys.end());
  // The getters with values, below.
  keys.insert({"signInAsEmail", "updateVersionNotNewer", "requestFailedWithStatus", "thePortIsInUse"});
  std::set<std::string> fileKeys;
  for (const auto& [key, value] : en->items()) {
    fileKeys.insert(key);
  }
  // Set equality fails in both directions: for a file key that no getter reads and that is not
  // listed as unread, and for a getter key that the file lacks.
  EXPECT_EQ(keys, fileKeys) << "the getters and the unread keys make up the English catalogue";

  const S s = S::of();
  // Confirming that nothing is loaded makes the loop below test the compiled-in defaults rather
  // than a catalogue.
  ASSERT_FALSE(intl::isRegistryInitialized());
  for (const auto& row : allGetters()) {
    // Each row holds a pointer to a member getter, called on s through .* with no arguments.
    EXPECT_EQ((s.*row.getter)(), fromFile(*en, row.key)) << row.key << " (default)";
  }
  // The e-mail goes into its place, isolated from the sentence's reading order.
  QString signInAs = fromFile(*en, "signInAsEmail");
  ASSERT_TRUE(signInAs.contains("{email}"));
  // U+2068 (first-strong isolate) and U+2069 (pop directional isolate) surround the inserted
  // value; the rest of the template stays as the file has it.
  signInAs.replace("{email}", QStringLiteral("\u2068a@b.test\u2069"));
  EXPECT_EQ(s.signInAsEmail("a@b.test"), signInAs);
  QString notNewer = fromFile(*en, "updateVersionNotNewer");
  // Each placeholder gets its own pair of marks; the chain works because QString::replace returns
  // the string it changed.
  notNewer.replace("{offered}", QStringLiteral("\u20681.2.0\u2069"))
      .replace("{running}", QStringLiteral("\u20681.3\u2069"));
  EXPECT_EQ(s.updateVersionNotNewer("1.2.0", "1.3"), notNewer);
  QString failedWith = fromFile(*en, "requestFailedWithStatus");
  failedWith.replace("{status}", QStringLiteral("\u2068502\u2069"));
  // The status is written as plain decimal digits inside the marks.
  EXPECT_EQ(s.requestFailedWithStatus(502), failedWith);
  QString portInUse = fromFile(*en, "thePortIsInUse");
  ASSERT_TRUE(portInUse.contains("{port}"));
  portInUse.replace("{port}", QStringLiteral("\u20687890\u2069"));
  // The expected text holds "7890" with no group separator, so the getter must not format the port
  // as a localized number.
  EXPECT_EQ(s.thePortIsInUse(7890), portInUse);
  // With the English catalogue installed the screens read the same texts.
  S::load(LocaleTag{"en", std::nullopt, std::nullopt});
  for (const auto& row : allGetters()) {
    EXPECT_EQ((s.*row.getter)(), fromFile(*en, row.key)) << row.key << " (catalogue)";
    // The fallback differs from every catalogue text, so an equal result shows that the key was
    // found in the installed catalogue.
    EXPECT_EQ(S::text(row.key, "not the default"), fromFile(*en, row.key))
        << row.key << " is in the catalogue";
  }
}

TEST_F(TextAccessorTest, ExactTexts) {
  const S s = S::of();
  EXPECT_EQ(s.ok(), "Ok");
  EXPECT_EQ(s.veltraApp(), "Veltra APP");
  EXPECT_EQ(s.or_(), "or");
  EXPECT_EQ(s.auto_(), "Auto");
  EXPECT_EQ(s.selectAppsAndSiteThatWillConnectToTheInternet(),
            "Select apps and site that will connect to  the internet without a VPN");
  EXPECT_EQ(s.invalidPortNumberpleaseCheck(), "Invalid Port Number,please check");
  EXPECT_EQ(s.afterYourFriend(),
            QString::fromUtf8(
                "After Your friend install Veltra Enter your Invited Code Every time your friend gets a "
                "membership, you\u2019ll get a 20% bonus! Valid Forever"));
  EXPECT_EQ(S::text("restorenpurchase", "x"), "x") << "nothing installed yet";
  S::load(LocaleTag{"en", std::nullopt, std::nullopt});
  // The stored text keeps its line break, and S::text returns it unchanged.
  EXPECT_EQ(S::text("restorenpurchase", "x"), "Restore\nPurchase");
}

TEST_F(TextAccessorTest, LoadNamesAndDefaultLocale) {
  struct Case {
    LocaleTag tag;
    const char* defaultLocale;
    const char* catalogue;  // the catalogue whose texts the getters answer; none: English defaults
  };
  // Traced: "in" becomes id, "iw" becomes he and "mo" becomes ro; country DD becomes DE and ZR
  // becomes CD; an empty country drops out of the name. No zh, he or ro catalogue is supported, so
  // those cases answer English.
  const std::vector<Case> cases = {
      {{"ru", std::nullopt, std::nullopt}, "ru", "ru"},
      {{"in", std::nullopt, std::nullopt}, "id", "id"},
      {{"pt", std::nullopt, "BR"}, "pt_BR", "pt"},
      {{"pt", std::nullopt, ""}, "pt", "pt"},
      {{"de", std::nullopt, "DD"}, "de_DE", "de"},
      {{"en", std::nullopt, "US"}, "en_US", "en"},
      {{"zh", "Hant", "TW"}, "zh_Hant_TW", nullptr},
      {{"zh", std::nullopt, std::nullopt}, "zh", nullptr},
      {{"iw", std::nullopt, std::nullopt}, "he", nullptr},
      {{"mo", std::nullopt, "ZR"}, "ro_CD", nullptr},
  };
  const auto& delegate = AppLocalizationDelegate::instance();
  const auto en = test::catalogueFromFile("en");
  ASSERT_TRUE(en.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defaultLocale);
    // Without this reset, the previous case's catalogue and default locale would still answer.
    intl::resetForTesting();
    delegate.load(c.tag);
    EXPECT_EQ(intl::defaultLocale(), c.defaultLocale);
    // Support is judged by the language code alone; a supported code must have an expected
    // catalogue, and an unsupported one none.
    EXPECT_EQ(delegate.isSupported(c.tag), c.catalogue != nullptr);
    // A catalogue whose data file is not written yet answers English, like a missing one.
    const auto own = c.catalogue ? test::catalogueFromFile(c.catalogue) : std::nullopt;
    EXPECT_EQ(S::of().ok(), fromFile(own ? *own : *en, "ok"));
    EXPECT_EQ(S::of().aboutUs(), fromFile(own ? *own : *en, "aboutUs"));
  }
}

TEST_F(TextAccessorTest, DelegateLocales) {
  std::vector<std::string> codes;
  for (const auto& l : AppLocalizationDelegate::supportedLocales()) {
    EXPECT_FALSE(l.scriptCode.has_value());
    EXPECT_FALSE(l.countryCode.has_value());
    codes.push_back(l.languageCode);
  }
  // EXPECT_EQ on vectors compares order too: English comes first, then the rest sorted by code.
  EXPECT_EQ(codes, (std::vector<std::string>{"en", "af", "ar", "de", "el", "es", "fa", "fr", "hi", "id", "it",
                                             "ja", "ko", "ms", "pt", "ru"}));
  const auto& d = AppLocalizationDelegate::instance();
  // Neither the same delegate nor a freshly built one asks for a reload.
  EXPECT_FALSE(d.shouldReload(d));
  EXPECT_FALSE(d.shouldReload(AppLocalizationDelegate()));
  EXPECT_TRUE(d.isSupported(LocaleTag{"fr", "Latn", "CA"})) << "script and country are not looked at";
}

TEST_F(TextAccessorTest, QtLocalesGiveTheirCodesWithoutGuessedScriptOrCountry) {
  const struct {
    QLocale locale;
    LocaleTag tag;
    const char* name;
  } cases[] = {
      {QLocale("ru"), {"ru", std::nullopt, std::nullopt}, "ru"},
      {QLocale("in"), {"id", std::nullopt, std::nullopt}, "id"},
      {QLocale("ar"), {"ar", std::nullopt, std::nullopt}, "ar"},
      {QLocale("en_US"), {"en", std::nullopt, std::nullopt}, "en"},  // US is only en's likely country
      {QLocale(QLocale::Portuguese, QLocale::Portugal), {"pt", std::nullopt, "PT"}, "pt_PT"},
      {QLocale(QLocale::Russian, QLocale::Ukraine), {"ru", std::nullopt, "UA"}, "ru_UA"},
      {QLocale("zh_TW"), {"zh", std::nullopt, "TW"}, "zh_TW"},  // Hant is only zh_TW's likely script
      {QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::HongKong),
       {"zh", std::nullopt, "HK"},
       "zh_HK"},
      {QLocale(QLocale::Serbian, QLocale::LatinScript, QLocale::Serbia),
       {"sr", "Latn", std::nullopt},
       "sr_Latn"},
  };
  // A script or country is kept only when it differs from the likely one for the rest of the tag.
  // sr_Latn_RS keeps Latn, since Serbian's likely script is Cyrillic, and drops RS, its likely
  // country.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocaleTag tag = LocaleTag::fromQLocale(c.locale);
    EXPECT_EQ(tag, c.tag);
    // The name joins the parts that are present with underscores.
    EXPECT_EQ(tag.localeName(), c.name);
  }
}

TEST_F(TextAccessorTest, ExpireTimeText) {
  UserData u;
  // At level 0 the text is "Expired" whatever the timestamp holds.
  u.level = 0;
  // The value is in milliseconds. At offset zero it reads 13:05, and a zone two hours ahead moves
  // it to 15:05 on the same day.
  u.expireTime = 1786712700000;
  EXPECT_EQ(u.getExpireTime(QTimeZone(0)), "Expired");
  u.level = 1;
  EXPECT_EQ(u.getExpireTime(QTimeZone(0)), "8/14/2026 13:05") << "en_US when no locale was loaded";
  EXPECT_EQ(u.getExpireTime(QTimeZone(2 * 3600)), "8/14/2026 15:05");
  // No expiry time: nothing, never the epoch's date.
  for (std::optional<std::int64_t> none :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(0), std::optional<std::int64_t>(-5)}) {
    u.expireTime = none;
    EXPECT_EQ(u.getExpireTime(QTimeZone(0)), "");
    EXPECT_EQ(u.getExpireTime(QTimeZone(-5 * 3600)), "") << "not 12/31/1969 either";
  }
  // A value this large yields an empty text rather than a far-off date.
  u.expireTime = 8640000000000001;
  EXPECT_EQ(u.getExpireTime(QTimeZone(0)), "");
  u.expireTime = 1786712700000;
  S::load(LocaleTag{"ru", std::nullopt, std::nullopt});
  // After Russian is loaded, the same instant is written day first with dots, showing that the
  // format comes from the default locale, not the time zone.
  EXPECT_EQ(u.getExpireTime(QTimeZone(0)), "14.08.2026 13:05") << "dates follow the default locale";
}

}  // namespace
}  // namespace veltra
