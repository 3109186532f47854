// Prints what the application's language parts hold, one fact a line, for extra_language_test.cmake.

#include <iostream>
#include <string>

#include "generated/intl/languages.h"
#include "generated/intl/messages_all.h"
#include "utils/country/country_table.h"

using namespace veltra;

// Takes one language code and prints the catalogue codes, the language list's codes, and that
// code's row when the list has one. It then prints the "language" message and France's name in
// that language; a wrong argument count prints usage and exits 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: probe <code>\n";
    return 2;
  }
  const std::string code = argv[1];
  std::cout << "codes:";
  for (const auto& c : intl::catalogueCodes()) std::cout << ' ' << c;
  std::cout << "\nlist:";
  for (const auto& row : intl::languages()) std::cout << ' ' << row.code;
  std::cout << '\n';
  if (const intl::LanguageRow* row = intl::findLanguage(code)) {
    std::cout << "row: " << row->englishName << " | " << row->nativeName << " | "
              << (row->rightToLeft ? "rtl" : "ltr") << " | " << row->qtTranslations << '\n';
  }
  // Both calls come before the lookup below so that it runs with this code's messages and locale
  // in force.
  intl::initializeMessages(code);
  intl::setDefaultLocale(code);
  std::cout << "text of language: " << intl::lookupMessage("language", "(English)") << '\n';
  if (const CountryRecord* fr = CountryTable::find("FR")) {
    std::cout << "France: " << std::string(fr->nameIn(code)) << '\n';
  }
  return 0;
}
