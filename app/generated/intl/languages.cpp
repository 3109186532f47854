#include "generated/intl/languages.h"

namespace veltra::intl {

// The rows themselves are generated (languages_table.cpp in the build folder).
const LanguageRow* findLanguage(std::string_view code) {
  for (const LanguageRow& row : languages()) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace veltra::intl
