/*
 * Turns an optional area code into a country record and a display name. Codes are upper-cased in
 * ASCII and "UK" is read as "GB". Absent, empty and "auto" codes match no country. The name falls
 * back from the requested language to English.
 */
#include "utils/country/country_display.h"

#include "generated/l10n.h"

namespace veltra {

std::optional<std::string> upperArea(const std::optional<std::string>& area) {
  if (!area) return std::nullopt;
  std::string code = *area;
  for (char& c : code) {
    // Only a to z change, so other bytes, including those of UTF-8 text, pass through unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return code;
}

bool isAutoArea(const std::optional<std::string>& area) {
  return upperArea(area) == std::optional<std::string>("AUTO");
}

std::optional<std::string> normalizeAreaCode(const std::optional<std::string>& area) {
  // Absent and empty input are returned as they are, so nullopt and "" stay distinct; past this
  // point code always holds a value, which makes the dereference below valid.
  if (!area || area->empty()) return area;
  std::optional<std::string> code = upperArea(area);
  if (*code == "UK") code = "GB";
  return code;
}

const CountryRecord* lookupCountry(const std::optional<std::string>& area) {
  const std::optional<std::string> code = normalizeAreaCode(area);
  // The auto test runs after normalization, so "auto", "Auto" and "AUTO" all give null.
  if (!code || code->empty() || *code == "AUTO") return nullptr;
  return CountryTable::find(*code);
}

std::optional<QString> resolveCountryName(const std::optional<std::string>& area,
                                          const std::optional<QString>& language) {
  const CountryRecord* record = lookupCountry(area);
  if (record == nullptr) return std::nullopt;
  if (language && !language->isEmpty()) {
    const std::string lang = language->toStdString();
    const std::string_view name = record->nameIn(lang);
    // An empty view means the record has no entry for that language, so control falls through to
    // the English name.
    if (!name.empty()) return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  }
  return QString::fromUtf8(record->english.data(), static_cast<qsizetype>(record->english.size()));
}

QString currentLanguageCode() {
  const QString name = S::currentLocale().name();
  const qsizetype cut = name.indexOf(QLatin1Char('_'));
  // For "de_DE" cut is 2 and "de" is returned; a name with no underscore is returned whole.
  return cut < 0 ? name : name.left(cut);
}

}  // namespace veltra
