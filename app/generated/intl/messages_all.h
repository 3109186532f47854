#pragma once

// Finding the message catalogue of a locale, and the process-wide message registry that
// answers every request for a user-facing text. Qt-free; everything completes before it returns.

#include "generated/intl/message_lookup.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::intl {

// The catalogue codes of the languages table (generated/intl/languages.h), ascending.
const std::vector<std::string>& catalogueCodes();

// Forms of a locale name.
// Canonical: "C" -> "en_ISO"; "pt-br" -> "pt_BR"; names of 4 characters or fewer, without a
// separator at position 3 or 4, or with a part after it longer than 3 characters, unchanged.
std::string canonicalizedLocale(std::string_view name);
// Short: the language part in lower case ("pt_BR" -> "pt"); "invalid" -> "in".
std::string shortLocale(std::string_view name);
// Alias: iw/he, fil/tl, id/in, no/nb become each other; anything else unchanged.
std::string aliasLocale(std::string_view name);
// Tries the name, its canonical, short and alias forms, the alias of its short and of its
// canonical form, then "fallback"; the first that is known, or none.
std::optional<std::string> verifiedLocale(std::string_view name,
                                          const std::function<bool(std::string_view)>& known);

// The loader table: one loader per catalogue code, each doing nothing (every catalogue is built in).
using Loader = std::function<void()>;
const std::map<std::string, Loader>& _deferredLibraries();
// The catalogue whose code is exactly the given text (made at its first use), or nullptr.
const MessageLookup* _findExact(std::string_view code);
// True when _findExact gives a catalogue for the name; false when none, or when finding fails.
bool _messagesExistFor(std::string_view name);
// The catalogue the name resolves to, or nullptr.
const MessageLookup* _findGeneratedMessagesFor(std::string_view name);

// Registers the catalogue that fits the locale name; false when none fits (nothing changes).
bool initializeMessages(std::string_view localeName);

// The process-wide default locale; the current locale is it, or "en_US" (then recorded).
void setDefaultLocale(std::string name);
std::optional<std::string> defaultLocale();
std::string currentLocale();

// The text of a key in the current locale's catalogue, or the English default given with it.
std::string lookupMessage(std::string_view key, std::string_view englishDefault,
                          const MessageArgs& args = {});

// Inspection and reset for tests.
bool isRegistryInitialized();
std::vector<std::string> registeredLocaleNames();
void resetForTesting();

}  // namespace veltra::intl
