#pragma once

// A node's area code as a country name in the user's language.

#include <QString>

#include <optional>
#include <string>

#include "utils/country/country_table.h"

namespace veltra {

// The area in upper case (ASCII letters only), the form in which sections are grouped.
std::optional<std::string> upperArea(const std::optional<std::string>& area);
// The automatic choice's area "auto", in any case.
bool isAutoArea(const std::optional<std::string>& area);

// Absent or empty stays as it is; otherwise upper case, with "UK" read as "GB".
std::optional<std::string> normalizeAreaCode(const std::optional<std::string>& area);
// The record of a known ISO 3166-1 alpha-2 code; null for none, "", "auto" and unknown codes.
const CountryRecord* lookupCountry(const std::optional<std::string>& area);
// The name in `language` when the table has one, else the English name; none for no country.
std::optional<QString> resolveCountryName(const std::optional<std::string>& area,
                                          const std::optional<QString>& language);

// The language code of the application's current locale ("de" for de_DE).
QString currentLanguageCode();

}  // namespace veltra
