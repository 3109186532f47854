#pragma once

// Switches the interface's language while it runs: the texts of S, Qt's own texts (context menus,
// standard buttons) from Qt's catalogues, QLocale's default (dates and numbers), the layout
// direction (right to left where the languages table says so: ar and fa), and a LanguageChange
// event to every widget, on which each view sets its texts again without being rebuilt.

#include <QString>

namespace veltra {

// A language code of the catalogues ("en", "de", "ar", ...); other codes show English texts.
void applyUiLocale(const QString& languageCode);
bool isRightToLeft(const QString& languageCode);

}  // namespace veltra
