// Checks the catalogue files themselves, the form the build turns into the program's tables:
// one JSON object per language, the English key set, sorted keys, no duplicates, no empty text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue_expectations.h"

namespace {

using nlohmann::json;

// Holds one catalogue in two forms. keysInFileOrder keeps the top-level keys in the order the text
// had them, repeats included. object is the parsed value, and nlohmann::json keeps only one value
// per key and iterates keys sorted. So order and duplicate checks must use keysInFileOrder, and
// value checks use object.
struct CatalogueFile {
  std::vector<std::string> keysInFileOrder;  // top-level keys as written, duplicates included
  json object;
};

// Binary mode passes the bytes, line endings included, to the parser unchanged. If the file cannot
// be opened, the failure is recorded without stopping the test and an empty string comes back.
// json::parse rejects that string, so loadCatalogue adds a second failure and object stays null.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

CatalogueFile loadCatalogue(const std::string& code) {
  // VELTRA_CATALOGUE_DIR comes from the build, and code "fr" gives VELTRA_CATALOGUE_DIR +
  // "/fr.json".
  const std::string path = std::string(VELTRA_CATALOGUE_DIR) + "/" + code + ".json";
  CatalogueFile file;
  // The callback sees every key, so a duplicate that the parser would fold away is still counted.
  auto collect = [&file](int depth, json::parse_event_t event, json& parsed) {
    // Top-level keys are reported at depth 1. Keys of any nested object come deeper and are left
    // out, so only the catalogue's own keys are listed.
    if (event == json::parse_event_t::key && depth == 1) {
      file.keysInFileOrder.push_back(parsed.get<std::string>());
    }
    // Returning true keeps every parsed value in the result; returning false would drop it from
    // object.
    return true;
  };
  try {
    // A parse error leaves whatever keys were collected before it and a null object, which the
    // tests' is_object assertions then report.
    file.object = json::parse(readFile(path), collect);
  } catch (const json::exception& e) {
    ADD_FAILURE() << path << ": " << e.what();
  }
  return file;
}

// Each code is read and parsed at most once per test process, and the returned reference stays
// valid because std::map never moves its nodes when more are added. A load failure is reported
// only in the test that first asked for that code; later tests see the cached null object.
const CatalogueFile& catalogue(const std::string& code) {
  static std::map<std::string, CatalogueFile> cache;
  auto it = cache.find(code);
  if (it == cache.end()) {
    it = cache.emplace(code, loadCatalogue(code)).first;
  }
  return it->second;
}

std::vector<std::string> allCodes() {
  std::vector<std::string> codes{"en"};
  for (const auto& language : veltra::test::languageExpectations()) {
    codes.push_back(language.code);
  }
  // Sorting keeps the order of the parameterised instances the same whatever order the
  // expectations list the languages in.
  std::sort(codes.begin(), codes.end());
  return codes;
}

class CatalogueFileTest : public ::testing::TestWithParam<std::string> {};

TEST(CatalogueFiles, EnglishHoldsTheKeyTableInCodePointOrder) {
  const auto& en = catalogue("en");
  ASSERT_TRUE(en.object.is_object());
  // 165 is the expected number of top-level keys written in the English file. std::is_sorted
  // accepts two equal neighbours, so only this count catches a key written twice.
  EXPECT_EQ(en.keysInFileOrder.size(), 165u);
  // std::string compares bytes, which for UTF-8 is code-point order. In "bypassVpn" against
  // "bypasser" the seventh byte decides: 'V' (0x56) comes before 'e' (0x65).
  EXPECT_TRUE(std::is_sorted(en.keysInFileOrder.begin(), en.keysInFileOrder.end()));
  // Code-point order puts upper case first: bypassVpn before bypasser.
  auto at = [&](const char* key) {
    return std::find(en.keysInFileOrder.begin(), en.keysInFileOrder.end(), key) - en.keysInFileOrder.begin();
  };
  EXPECT_LT(at("bypassVpn"), at("bypasser"));
}

TEST_P(CatalogueFileTest, HasExactlyTheEnglishKeysSortedOnceEach) {
  const auto& file = catalogue(GetParam());
  const auto& en = catalogue("en");
  ASSERT_TRUE(file.object.is_object());
  // Comparing the two vectors as written checks the key set, the order and single occurrence at
  // once, all against English, whose own order the previous test checks.
  EXPECT_EQ(file.keysInFileOrder, en.keysInFileOrder)
      << "the keys must be the English ones, each once, in ascending code-point order";
}

TEST_P(CatalogueFileTest, EveryTextIsNonEmptyAndTheDaysFreeTextHasTwoPieces) {
  const auto& file = catalogue(GetParam());
  ASSERT_TRUE(file.object.is_object());
  // The object iterates in sorted key order, so a failure here names the alphabetically first bad
  // key, not the first one in the file.
  for (const auto& [key, value] : file.object.items()) {
    // The days-free entry is the one value allowed to be an array; it must hold exactly two
    // non-empty strings and skips the string checks below.
    if (key == "first0DaysFreeThen1") {
      ASSERT_TRUE(value.is_array()) << key;
      ASSERT_EQ(value.size(), 2u) << key;
      for (const auto& piece : value) {
        ASSERT_TRUE(piece.is_string()) << key;
        EXPECT_FALSE(piece.get<std::string>().empty()) << key;
      }
      continue;
    }
    ASSERT_TRUE(value.is_string()) << GetParam() << " " << key;
    const auto text = value.get<std::string>();
    ASSERT_FALSE(text.empty()) << GetParam() << " " << key;
    // Only the ASCII blank is checked at each edge.
    EXPECT_NE(text.front(), ' ') << GetParam() << " " << key;
    EXPECT_NE(text.back(), ' ') << GetParam() << " " << key;
  }
}

TEST_P(CatalogueFileTest, OnlyTheTwoBrokenTextsCarryALineFeed) {
  const auto& file = catalogue(GetParam());
  ASSERT_TRUE(file.object.is_object());
  for (const auto& [key, value] : file.object.items()) {
    // The days-free array is skipped, so its pieces are not searched for line feeds.
    if (!value.is_string()) {
      continue;
    }
    const auto text = value.get<std::string>();
    const auto feeds = std::count(text.begin(), text.end(), '\n');
    const bool broken = key == "restorenpurchase" || key == "yourVipAccountHasExpired";
    EXPECT_EQ(feeds, broken ? 1 : 0) << GetParam() << " " << key;
    if (broken && feeds == 1) {
      const auto at = text.find('\n');
      // The single feed must sit inside the text. For "Kauf\nwiederherstellen", at is 4 and the
      // size is 21, so 5 < 21 passes; a feed in the first or last place fails.
      EXPECT_TRUE(at > 0 && at + 1 < text.size()) << GetParam() << " " << key;
    }
  }
}

TEST_P(CatalogueFileTest, TextsEqualToEnglishAreExactlyTheOnesLeftInEnglish) {
  const auto& expectations = veltra::test::languageExpectations();
  const auto it = std::find_if(expectations.begin(), expectations.end(),
                               [&](const auto& e) { return e.code == GetParam(); });
  // Every parameter other than English must have an entry in languageExpectations, or the test
  // stops here.
  ASSERT_NE(it, expectations.end());
  const auto& file = catalogue(GetParam());
  const auto& en = catalogue("en");
  std::set<std::string> equal;
  for (const auto& [key, value] : en.object.items()) {
    // JSON equality compares arrays element by element, so the days-free pieces count as equal
    // only when both match English.
    if (file.object.contains(key) && file.object.at(key) == value) {
      equal.insert(key);
    }
  }
  // An exact set match fails both ways: for an English text left untranslated and for a listed
  // English text that was translated.
  EXPECT_EQ(equal, it->englishKeys);
}

TEST_P(CatalogueFileTest, ProductNameStandsInItsThreeTexts) {
  const auto& file = catalogue(GetParam());
  for (const char* key : {"veltraApp", "veltraWillSelectProtocolThatIsMostAppropriateForYour", "afterYourFriend"}) {
    ASSERT_TRUE(file.object.contains(key)) << key;
    // get<std::string> throws if the value is not a string, and GoogleTest reports the exception
    // as a failure of this test.
    const auto text = file.object.at(key).get<std::string>();
    if (GetParam() == "hi" && std::string(key) == "veltraApp") {
      EXPECT_EQ(text, "वेल्ट्रा ऐप");  // the Hindi title spells the name in Devanagari
    } else {
      EXPECT_NE(text.find("Veltra"), std::string::npos) << GetParam() << " " << key;
    }
  }
}

// English is the reference, so it is removed from the parameters. The name generator uses the code
// itself, so instance names end with the language code, such as /fr.
INSTANTIATE_TEST_SUITE_P(Languages, CatalogueFileTest, ::testing::ValuesIn([] {
                           auto codes = allCodes();
                           // find cannot return end here, because allCodes always starts with
                           // "en".
                           codes.erase(std::find(codes.begin(), codes.end(), "en"));
                           return codes;
                         }()),
                         [](const auto& info) { return info.param; });

TEST(CatalogueFiles, FixedRowsAreKeptByteForByte) {
  for (const auto& row : veltra::test::fixedRows()) {
    const auto& file = catalogue(row.code);
    ASSERT_TRUE(file.object.contains(row.key)) << row.code << " " << row.key;
    // Byte-for-byte equality, so any change of spacing or punctuation in a fixed row fails.
    EXPECT_EQ(file.object.at(row.key).get<std::string>(), row.text) << row.code << " " << row.key;
  }
}

TEST(CatalogueFiles, DaysFreePiecesAreTheLanguagesOwn) {
  for (const auto& pieces : veltra::test::daysFreePieces()) {
    const auto& file = catalogue(pieces.code);
    ASSERT_TRUE(file.object.contains("first0DaysFreeThen1")) << pieces.code;
    // The whole array is compared, so the two pieces must also be in the listed order.
    EXPECT_EQ(file.object.at("first0DaysFreeThen1"), json::array({pieces.first, pieces.second})) << pieces.code;
  }
}

TEST(CatalogueFiles, FrenchUploadAndDownloadReadDifferently) {
  const auto& fr = catalogue("fr").object;
  // value(key, "") yields an empty string for a missing key, so a missing key fails the equality
  // instead of throwing.
  EXPECT_EQ(fr.value("download", ""), "Téléchargement :");
  EXPECT_EQ(fr.value("upload", ""), "Envoi :");
}

TEST(CatalogueFiles, PersianKeepsItsJoinersDigitsAndPercentSign) {
  const auto& fa = catalogue("fa").object;
  // U+200C encodes as three UTF-8 bytes, so zwnj.size() is 3 in the offsets below.
  const std::string zwnj = "\u200c";
  // Without the non-joiner the two parts of the word run together.
  EXPECT_EQ(fa.value("backgroundService", ""), "سرویس پس" + zwnj + "زمینه");
  EXPECT_NE(fa.value("backgroundService", ""), "سرویس پسزمینه");
  EXPECT_NE(fa.value("veltraWillSelectProtocolThatIsMostAppropriateForYour", "").find("مناسب" + zwnj + "تر"),
            std::string::npos);
  EXPECT_NE(fa.value("afterYourFriend", "").find("20٪"), std::string::npos);

  // Western digits everywhere except the Persian eight of the password rule.
  const std::vector<std::string> easternDigits = {"۰", "۱", "۲", "۳", "۴", "۵", "۶", "۷", "۸", "۹",
                                                  "٠", "١", "٢", "٣", "٤", "٥", "٦", "٧", "٨", "٩"};
  for (const auto& [key, value] : fa.items()) {
    if (!value.is_string()) {
      continue;
    }
    const auto text = value.get<std::string>();
    for (const auto& digit : easternDigits) {
      // Exactly one key and digit pair must be found. Any other eastern digit fails, and so does a
      // password rule text without that eight.
      const bool expected = key == "passwordMustBeAtLeast8Characters" && digit == "۸";
      EXPECT_EQ(text.find(digit) != std::string::npos, expected) << key << " " << digit;
    }
  }

  // A joiner belongs between two letters, never at a word's edge or doubled.
  for (const auto& [key, value] : fa.items()) {
    if (!value.is_string()) {
      continue;
    }
    const auto text = value.get<std::string>();
    // The loop searches again one byte past each match. The assertions stop the string's scan
    // before text[at - 1] or text[at + 3] could index outside the text.
    for (auto at = text.find(zwnj); at != std::string::npos; at = text.find(zwnj, at + 1)) {
      ASSERT_GT(at, 0u) << key;
      ASSERT_LT(at + zwnj.size(), text.size()) << key;
      // The neighbours are single bytes, so only the ASCII blank is caught beside a joiner.
      EXPECT_NE(text[at - 1], ' ') << key;
      EXPECT_NE(text[at + zwnj.size()], ' ') << key;
      // The three bytes after a joiner must not be another joiner.
      EXPECT_NE(text.compare(at + zwnj.size(), zwnj.size(), zwnj), 0) << key;
    }
  }
}

}  // namespace
