// The sixteen catalogues as the application holds them: keys, codes, the texts that must stay
// word for word, the keys left in English, and the two-piece days-free text.
#include "catalogue_expectations.h"
#include "generated/intl/messages_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace veltra::intl {
namespace {

// The one key whose text takes two arguments: every loop below either passes two or skips this
// key.
const char* const kDaysFree = "first0DaysFreeThen1";

const MessageLookup& catalogueOf(const std::string& code) {
  // A null result means no catalogue is registered under exactly that code.
  const MessageLookup* cat = _findExact(code);
  if (cat == nullptr) {
    // Throwing turns a missing catalogue into a reported test failure instead of a null
    // dereference.
    throw std::runtime_error("no catalogue for " + code);
  }
  return *cat;
}

// The text of a fixed entry; empty when the catalogue lacks the key.
std::string textOf(const std::string& code, const std::string& key) {
  return catalogueOf(code).lookup(key, {}).value_or("");
}

TEST(Catalogues, SixteenCataloguesWithTheEnglishKeysAndTheirOwnCode) {
  const std::vector<std::string> codes = {"af", "ar", "de", "el", "en", "es", "fa", "fr",
                                          "hi", "id", "it", "ja", "ko", "ms", "pt", "ru"};
  // The order matters: the application must list the sixteen codes sorted, exactly as here.
  ASSERT_EQ(catalogueCodes(), codes);
  const auto englishKeys = catalogueOf("en").keys();
  // 204 keys are expected in the application's English catalogue, in sorted order.
  ASSERT_EQ(englishKeys.size(), 204u);
  ASSERT_TRUE(std::is_sorted(englishKeys.begin(), englishKeys.end()));
  for (const auto& code : codes) {
    SCOPED_TRACE(code);
    const MessageLookup* cat = _findExact(code);
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat->localeName(), code);
    EXPECT_EQ(cat->toString(), code);
    // Vector equality means each catalogue has the English keys in the same order.
    EXPECT_EQ(cat->keys(), englishKeys);
    for (const auto& key : englishKeys) {
      // The days-free text is looked up with two arguments because a lookup whose arguments do not
      // fit yields no value, as the one-argument check further down shows.
      const auto text = key == kDaysFree ? cat->lookup(key, {"7", "$9.99"}) : cat->lookup(key, {});
      ASSERT_TRUE(text.has_value()) << key;
      EXPECT_FALSE(text->empty()) << key;
      EXPECT_NE(text->front(), ' ') << key;
      EXPECT_NE(text->back(), ' ') << key;
    }
  }
}

TEST(Catalogues, TextsEqualToEnglishAreExactlyTheOnesLeftInEnglish) {
  // English left in by mistake, or a kept English text that was translated, both show here.
  const auto& en = catalogueOf("en");
  for (const auto& language : test::languageExpectations()) {
    SCOPED_TRACE(language.code);
    std::set<std::string> equal;
    for (const auto& key : en.keys()) {
      // Both catalogues get the same arguments, so the days-free text is compared after filling,
      // not as raw pieces.
      const MessageArgs args = key == kDaysFree ? MessageArgs{"7", "$9.99"} : MessageArgs{};
      if (catalogueOf(language.code).lookup(key, args) == en.lookup(key, args)) {
        equal.insert(key);
      }
    }
    EXPECT_EQ(equal, language.englishKeys);
  }
}

TEST(Catalogues, FixedRowsAreKeptByteForByte) {
  for (const auto& row : test::fixedRows()) {
    // textOf gives an empty text for a missing key, so a missing fixed row fails against any
    // non-empty expected text.
    EXPECT_EQ(textOf(row.code, row.key), row.text) << row.code << " " << row.key;
  }
}

TEST(Catalogues, DaysFreeTextPlacesTheFirstArgumentFirstAndAddsNothing) {
  for (const auto& pieces : test::daysFreePieces()) {
    SCOPED_TRACE(pieces.code);
    const auto& cat = catalogueOf(pieces.code);
    // The pieces must surround the arguments with nothing added. Pieces "X" and "Y" give
    // "X7Y$9.99".
    const std::string expected = std::string(pieces.first) + "7" + pieces.second + "$9.99";
    EXPECT_EQ(cat.m0("7", "$9.99"), expected);
    EXPECT_EQ(cat.lookup(kDaysFree, {"7", "$9.99"}), expected);
    // A lookup given too few arguments yields no value instead of a half-filled text.
    EXPECT_FALSE(cat.lookup(kDaysFree, {"7"}).has_value()) << "one argument does not fit";
  }
  // No blank of its own around the arguments.
  EXPECT_EQ(catalogueOf("ja").m0("3", "¥980"), "最初3日間無料・その後¥980");
  EXPECT_EQ(catalogueOf("ko").m0("3", "₩9,900"), "첫 3일 무료 · 그 후 ₩9,900");
}

TEST(Catalogues, OnlyTheTwoBrokenTextsCarryALineFeed) {
  for (const auto& code : catalogueCodes()) {
    const auto& cat = catalogueOf(code);
    for (const auto& key : cat.keys()) {
      // The days-free key is skipped because textOf looks it up without its two arguments.
      if (key == kDaysFree) {
        continue;
      }
      const auto text = textOf(code, key);
      const auto feeds = std::count(text.begin(), text.end(), '\n');
      const bool broken = key == "restorenpurchase" || key == "yourVipAccountHasExpired";
      EXPECT_EQ(feeds, broken ? 1 : 0) << code << " " << key;
    }
  }
  // Ties the count check to one concrete text: one feed between the two German words.
  EXPECT_EQ(textOf("de", "restorenpurchase"), "Kauf\nwiederherstellen");
}

TEST(Catalogues, ProductNameStandsInItsThreeTexts) {
  for (const auto& code : catalogueCodes()) {
    for (const char* key :
         {"veltraApp", "veltraWillSelectProtocolThatIsMostAppropriateForYour", "afterYourFriend"}) {
      // Unlike the file test, this loop runs over every catalogue code, English included.
      if (code == "hi" && std::string(key) == "veltraApp") {
        EXPECT_EQ(textOf(code, key), "वेल्ट्रा ऐप") << "the Hindi title spells it in Devanagari";
      } else {
        EXPECT_NE(textOf(code, key).find("Veltra"), std::string::npos) << code << " " << key;
      }
    }
  }
}

TEST(Catalogues, FrenchUploadIsNotTheDownloadLabel) {
  EXPECT_EQ(textOf("fr", "download"), "Téléchargement :");
  EXPECT_EQ(textOf("fr", "upload"), "Envoi :");
}

TEST(Catalogues, PersianKeepsItsJoinersDigitsAndPercentSign) {
  const std::string zwnj = "\u200c";
  EXPECT_EQ(textOf("fa", "backgroundService"), "سرویس پس" + zwnj + "زمینه");
  EXPECT_NE(textOf("fa", "backgroundService"), "سرویس پسزمینه") << "without the joiner it is another text";
  EXPECT_NE(textOf("fa", "veltraWillSelectProtocolThatIsMostAppropriateForYour").find("مناسب" + zwnj + "تر"),
            std::string::npos);
  EXPECT_NE(textOf("fa", "afterYourFriend").find("20٪"), std::string::npos);

  const std::vector<std::string> easternDigits = {"۰", "۱", "۲", "۳", "۴", "۵", "۶", "۷", "۸", "۹",
                                                  "٠", "١", "٢", "٣", "٤", "٥", "٦", "٧", "٨", "٩"};
  const auto& fa = catalogueOf("fa");
  // Counts the keys whose text holds at least one joiner.
  int joined = 0;
  for (const auto& key : fa.keys()) {
    if (key == kDaysFree) {
      continue;
    }
    const auto text = textOf("fa", key);
    // Western digits everywhere but the Persian eight of the password rule.
    for (const auto& digit : easternDigits) {
      const bool expected = key == "passwordMustBeAtLeast8Characters" && digit == "۸";
      EXPECT_EQ(text.find(digit) != std::string::npos, expected) << key << " " << digit;
    }
    // A joiner stands between two letters: never at an edge, beside a blank, or doubled.
    bool has = false;
    // The scan and its edge checks match the catalogue-file test. The ASSERTs come first so the
    // indexing after them stays inside the text.
    for (auto at = text.find(zwnj); at != std::string::npos; at = text.find(zwnj, at + 1)) {
      has = true;
      ASSERT_GT(at, 0u) << key;
      ASSERT_LT(at + zwnj.size(), text.size()) << key;
      EXPECT_NE(text[at - 1], ' ') << key;
      EXPECT_NE(text[at + zwnj.size()], ' ') << key;
      EXPECT_NE(text.compare(at + zwnj.size(), zwnj.size(), zwnj), 0) << key;
    }
    joined += has ? 1 : 0;
  }
  // At least 25 Persian texts must carry a joiner, so losing joiners across the catalogue fails
  // even when each remaining one is well placed.
  EXPECT_GE(joined, 25) << "the joiner is used wherever the spelling needs it";
  // No other catalogue has a reason to carry one.
  for (const auto& code : catalogueCodes()) {
    if (code == "fa") {
      continue;
    }
    for (const auto& key : catalogueOf(code).keys()) {
      if (key != kDaysFree) {
        // Any joiner in another catalogue fails, reported with the code and key.
        EXPECT_EQ(textOf(code, key).find(zwnj), std::string::npos) << code << " " << key;
      }
    }
  }
}

}  // namespace
}  // namespace veltra::intl
