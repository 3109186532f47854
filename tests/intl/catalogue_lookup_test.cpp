/*
 * Tests the generated message catalogues: the forms a locale name takes, how a name resolves to
 * one of the catalogue codes, lookups that build one catalogue instance per code, the registry
 * that initializeMessages fills, and message lookup under the current default locale. The fixture
 * resets that shared state before and after each test, so every test starts with no registry and
 * no default locale. Catalogues are compared key by key with their JSON data files, read through
 * catalogueFromFile.
 */
#include "catalogue_data_files.h"
#include "generated/intl/messages_all.h"

#include <gtest/gtest.h>

namespace veltra::intl {
namespace {

class CatalogueLookupTest : public ::testing::Test {
 protected:
  // Reset on both sides, so that registrations and the default locale never carry over between
  // tests.
  void SetUp() override { resetForTesting(); }
  void TearDown() override { resetForTesting(); }
};

TEST_F(CatalogueLookupTest, LocaleNameForms) {
  struct Case {
    const char* name;
    const char* canonical;
    const char* shortForm;
    const char* alias;
  };
  // Columns: input, canonical form, short form, alias. For example, "pt-br" becomes "pt_BR", "pt"
  // and "pt-br", while "iw" keeps its own form but has the alias "he".
  const std::vector<Case> cases = {
      {"C", "en_ISO", "C", "C"},
      {"pt-br", "pt_BR", "pt", "pt-br"},
      {"pt_BR", "pt_BR", "pt", "pt_BR"},
      {"fil-ph", "fil_PH", "fil", "fil-ph"},
      {"zh_Hant_TW", "zh_Hant_TW", "zh", "zh_Hant_TW"},
      {"en_US", "en_US", "en", "en_US"},
      {"FR", "FR", "fr", "FR"},
      {"fr_c", "fr_c", "fr", "fr_c"},  // four characters or fewer stay as they are
      {"abcdef", "abcdef", "abcdef", "abcdef"},
      {"invalid", "invalid", "in", "invalid"},
      {"x", "x", "x", "x"},
      {"", "", "", ""},
      {"iw", "iw", "iw", "he"},
      {"nb", "nb", "nb", "no"},
      {"tl", "tl", "tl", "fil"},
      {"in", "in", "in", "id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalizedLocale(c.name), c.canonical) << c.name;
    EXPECT_EQ(shortLocale(c.name), c.shortForm) << c.name;
    EXPECT_EQ(aliasLocale(c.name), c.alias) << c.name;
  }
}

TEST_F(CatalogueLookupTest, ResolutionAgainstTheCodes) {
  // A name counts as known only if it is a key of the deferred libraries map.
  const auto known = [](std::string_view n) { return _deferredLibraries().count(std::string(n)) != 0; };
  struct Case {
    const char* name;
    std::optional<std::string> code;
  };
  // "pt_BR" and "fr_CA" fall back to their short forms, "in" resolves through its alias "id", and
  // "iw", "zh" and "nl" match no code.
  const std::vector<Case> cases = {
      {"ru", "ru"},
      {"pt_BR", "pt"},
      {"pt-br", "pt"},
      {"fr_CA", "fr"},
      {"FR", "fr"},
      {"in", "id"},
      {"en_US", "en"},
      {"iw", std::nullopt},
      {"zh", std::nullopt},
      {"zh_CN", std::nullopt},
      {"nl", std::nullopt},
      {"", std::nullopt},
      {"fallback", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifiedLocale(c.name, known), c.code) << c.name;
  }
  ASSERT_EQ(_deferredLibraries().size(), 16u);
  std::vector<std::string> codes;
  for (const auto& [code, loader] : _deferredLibraries()) {
    codes.push_back(code);
    loader();  // loads nothing
  }
  // The map iterates in ascending key order, and that order must equal catalogueCodes().
  EXPECT_EQ(codes, catalogueCodes());
}

TEST_F(CatalogueLookupTest, FindExactIsExactAndBuildsOnce) {
  const MessageLookup* en = _findExact("en");
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(en, _findExact("en")) << "one instance per catalogue";
  EXPECT_EQ(en->localeName(), "en");
  EXPECT_EQ(en->toString(), "en");
  // Only the exact code matches; regional forms, upper case and empty names all miss.
  for (const char* other : {"en_US", "EN", "", "zh", "pt_BR", "PT"}) {
    EXPECT_EQ(_findExact(other), nullptr) << other;
    EXPECT_FALSE(_messagesExistFor(other)) << other;
  }
  // Unlike _findExact, this falls back from "en_GB" to the "en" instance.
  EXPECT_EQ(_findGeneratedMessagesFor("en_GB"), en);
  // Every code with a data file has its catalogue; a code without one has none yet.
  for (const auto& code : catalogueCodes()) {
    // The catalogue of a code exists exactly when its data file exists.
    EXPECT_EQ(_messagesExistFor(code), test::catalogueFromFile(code).has_value()) << code;
  }
}

TEST_F(CatalogueLookupTest, InitializeRegistersOnce) {
  EXPECT_FALSE(isRegistryInitialized());
  for (const char* none : {"iw", "zh", "zh_CN", "nl", ""}) {
    // Names that resolve to no catalogue return false and register nothing.
    EXPECT_FALSE(initializeMessages(none)) << none;
  }
  EXPECT_FALSE(isRegistryInitialized()) << "a miss leaves the registry uninitialised";
  EXPECT_EQ(lookupMessage("ok", "DEFAULT"), "DEFAULT");

  // "en_US" resolves to "en", which becomes the only registered name.
  EXPECT_TRUE(initializeMessages("en_US"));
  EXPECT_TRUE(isRegistryInitialized());
  EXPECT_EQ(registeredLocaleNames(), std::vector<std::string>{"en"});
  // A second initialisation for the same catalogue does not register it again.
  EXPECT_TRUE(initializeMessages("en"));
  EXPECT_EQ(registeredLocaleNames(), std::vector<std::string>{"en"});
}

TEST_F(CatalogueLookupTest, LookupFollowsTheCurrentLocale) {
  EXPECT_EQ(lookupMessage("ok", "DEFAULT"), "DEFAULT") << "before any catalogue";
  ASSERT_TRUE(initializeMessages("en"));
  // No default locale is set until the first lookup below, which sets it to "en_US".
  EXPECT_FALSE(defaultLocale().has_value());
  EXPECT_EQ(lookupMessage("ok", "DEFAULT"), "Ok") << "en_US resolves to en";
  EXPECT_EQ(defaultLocale(), "en_US");
  EXPECT_EQ(lookupMessage("Ok", "DEFAULT"), "DEFAULT") << "keys are compared exactly";
  EXPECT_EQ(lookupMessage("noSuchKey", "DEFAULT"), "DEFAULT");
  // A plain message given an argument count it does not take returns the default.
  EXPECT_EQ(lookupMessage("ok", "DEFAULT", {"extra"}), "DEFAULT") << "arguments that do not fit";
  // A two-piece message is piece 0, argument 0, piece 1, argument 1; with no arguments it falls
  // back to the default.
  EXPECT_EQ(lookupMessage("first0DaysFreeThen1", "D", {"7", "$4.99/month"}),
            "First 7 days free · Then $4.99/month");
  EXPECT_EQ(lookupMessage("first0DaysFreeThen1", "D", {}), "D");

  // Switching the default locale changes which catalogue later lookups use, with no new
  // initialisation.
  setDefaultLocale("zh");
  EXPECT_EQ(lookupMessage("ok", "DEFAULT"), "DEFAULT") << "no catalogue fits zh";
  setDefaultLocale("en_GB");
  EXPECT_EQ(lookupMessage("ok", "DEFAULT"), "Ok");
}

TEST_F(CatalogueLookupTest, RegisteringAfterAMissIsSeen) {
  // Initialise the registry with another catalogue first, then look up under "en" before
  // its catalogue is registered: the remembered miss must not hide it afterwards.
  ASSERT_TRUE(initializeMessages("de"));
  setDefaultLocale("en");
  EXPECT_EQ(lookupMessage("ok", "DEFAULT"), "DEFAULT");
  ASSERT_TRUE(initializeMessages("en"));
  EXPECT_EQ(lookupMessage("ok", "DEFAULT"), "Ok");
}

TEST_F(CatalogueLookupTest, EveryCatalogueMatchesItsFile) {
  const auto en = test::catalogueFromFile("en");
  ASSERT_TRUE(en.has_value());
  // Every catalogue has the same key set as English, 204 keys.
  EXPECT_EQ(en->size(), 204u);
  for (const auto& code : catalogueCodes()) {
    const auto file = test::catalogueFromFile(code);
    if (!file) {
      continue;  // not written yet: no catalogue, checked above
    }
    SCOPED_TRACE(code);
    const MessageLookup* cat = _findExact(code);
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat->size(), 204u);
    std::vector<std::string> fileKeys;
    for (const auto& [key, value] : file->items()) {
      fileKeys.push_back(key);
      if (value.is_array()) {
        // With arguments "A" and "B", an array message yields piece 0 + "A" + piece 1 + "B".
        EXPECT_EQ(cat->lookup(key, {"A", "B"}),
                  value[0].get<std::string>() + "A" + value[1].get<std::string>() + "B");
        EXPECT_EQ(cat->m0("1", "2"), value[0].get<std::string>() + "1" + value[1].get<std::string>() + "2");
      } else {
        EXPECT_EQ(cat->lookup(key, {}), value.get<std::string>()) << key;
      }
    }
    // The file keys must come out of the catalogue in the same order, which the generator requires
    // to be ascending.
    EXPECT_EQ(cat->keys(), fileKeys) << "the same keys, ascending";
  }
}

}  // namespace
}  // namespace veltra::intl
