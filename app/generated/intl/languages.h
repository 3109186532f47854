#pragma once

// The application's languages, generated at build time from generated/intl/languages.json: one row
// per language, in the order of the language list. The same table gives the build its catalogue
// codes, the country-name translations and the Qt catalogues the Windows program ships, so a new
// language is one row there and its catalogue data/<code>.json. Qt-free.

#include <span>
#include <string_view>

namespace veltra::intl {

struct LanguageRow {
  std::string_view code;         // the catalogue's code, "af"
  std::string_view englishName;  // "Dutch": how the installer's file names the language
  std::string_view nativeName;   // "Nederlands": shown in the language list
  bool rightToLeft;
  // Qt's catalogue locale for its own texts ("nl": the "af" texts are Dutch); empty: none (English).
  std::string_view qtTranslations;
};

// Every language, in the language list's order.
std::span<const LanguageRow> languages();
// The row of a catalogue code, or nullptr.
const LanguageRow* findLanguage(std::string_view code);

}  // namespace veltra::intl
