// The accessor S in every language: after load its getters answer from that language's
// catalogue, and a locale without a catalogue falls back to English.
#include "catalogue_expectations.h"
#include "generated/intl/messages_all.h"
#include "generated/l10n.h"
#include "getter_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltra {
namespace {

using test::allGetters;

// Looks up the key, with no arguments, in the catalogue for exactly that code. The two marker
// texts are returned when the key or the catalogue is absent, and they then show up in the failure
// message.
std::string catalogueText(const std::string& code, const std::string& key) {
  const intl::MessageLookup* cat = intl::_findExact(code);
  return cat ? cat->lookup(key, {}).value_or("<missing>") : "<no catalogue>";
}

// Builds a tag from a language code and an optional country, leaving the middle field empty.
LocaleTag language(const std::string& code, std::optional<std::string> country = std::nullopt) {
  return LocaleTag{code, std::nullopt, std::move(country)};
}

// Resetting the registry before and after each test keeps a language loaded by one test from
// answering in the next.
class CatalogueAccessorTest : public ::testing::Test {
 protected:
  void SetUp() override { intl::resetForTesting(); }
  void TearDown() override { intl::resetForTesting(); }
};

// Loading a code must make it the default locale, and every getter in the table must return that
// catalogue's own text for its key.
TEST_F(CatalogueAccessorTest, GettersAnswerInEachLanguageAfterLoad) {
  for (const auto& code : intl::catalogueCodes()) {
    SCOPED_TRACE(code);
    const S s = S::load(language(code));
    EXPECT_EQ(intl::defaultLocale(), code);
    for (const auto& row : allGetters()) {
      // row.getter is a pointer to a member function of S, called on the loaded object.
      EXPECT_EQ((s.*row.getter)().toStdString(), catalogueText(code, row.key)) << row.key;
    }
  }
}

// Each fixed row is read by key after loading its own language, so rows of different languages can
// follow one another in the table.
TEST_F(CatalogueAccessorTest, FixedRowsThroughTheAccessor) {
  for (const auto& row : test::fixedRows()) {
    S::load(language(row.code));
    EXPECT_EQ(S::text(row.key, "English default").toStdString(), row.text) << row.code << " " << row.key;
  }
  S::load(language("hi"));
  // The Hindi catalogue translates ok but keeps aboutUs in English, matching the English keys
  // listed for hi in the expectations table.
  EXPECT_EQ(S::of().ok().toStdString(), "ठीक है");
  EXPECT_EQ(S::of().aboutUs().toStdString(), "About Us") << "left in English";
  S::load(language("af"));
  EXPECT_EQ(S::of().tunFallbackNotice().toStdString(),
            "TUN nie beskikbaar nie, oorgeskakel na stelsel proxy modus");
  // The af catalogue leaves auto in English, as its expectation lists.
  EXPECT_EQ(S::of().auto_().toStdString(), "Auto");
}

TEST_F(CatalogueAccessorTest, DaysFreeTextThroughTheRegistryInEachLanguage) {
  for (const auto& pieces : test::daysFreePieces()) {
    SCOPED_TRACE(pieces.code);
    S::load(language(pieces.code));
    // lookupMessage places the two arguments between and after the pieces. For en this gives
    // "First 14 days free · Then 9,99 €".
    EXPECT_EQ(intl::lookupMessage("first0DaysFreeThen1", "default", {"14", "9,99 €"}),
              std::string(pieces.first) + "14" + pieces.second + "9,99 €");
  }
}

// Regional tags must resolve to their language's catalogue, and the tag "in" to "id". The registry
// is reset for each case so that no earlier load decides the result.
TEST_F(CatalogueAccessorTest, RegionalLocalesUseTheLanguagesCatalogue) {
  struct Case {
    LocaleTag tag;
    const char* code;
  };
  const std::vector<Case> cases = {
      {language("fr", "CA"), "fr"}, {language("es", "MX"), "es"}, {language("ar", "EG"), "ar"},
      {language("fa", "IR"), "fa"}, {language("de", "AT"), "de"}, {language("pt", "BR"), "pt"},
      {language("in"), "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag.localeName());
    intl::resetForTesting();
    const S s = S::load(c.tag);
    EXPECT_EQ(s.startConnect().toStdString(), catalogueText(c.code, "startConnect"));
    EXPECT_EQ(s.settings().toStdString(), catalogueText(c.code, "settings"));
  }
}

TEST_F(CatalogueAccessorTest, LocaleWithoutCatalogueFallsBackToEnglish) {
  // "nl" is Dutch, but the Dutch texts live under the code af only.
  for (const char* code : {"zh", "nl", "he", "tr", ""}) {
    SCOPED_TRACE(code);
    intl::resetForTesting();
    // Loading fr first makes a non-English language current, so a fallback to English shows as a
    // real change.
    S::load(language("fr"));
    ASSERT_EQ(S::of().aboutUs().toStdString(), "À propos de nous");
    // Every getter must then match the en catalogue, key by key.
    const S s = S::load(language(code));
    for (const auto& row : allGetters()) {
      EXPECT_EQ((s.*row.getter)().toStdString(), catalogueText("en", row.key)) << row.key;
    }
    // Loading a covered language again brings its texts back.
    S::load(language("fa"));
    EXPECT_EQ(S::of().startConnect().toStdString(), "شروع اتصال");
  }
}

}  // namespace
}  // namespace veltra
