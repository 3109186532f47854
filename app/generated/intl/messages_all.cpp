/*
 * Resolves a locale name to a built-in catalogue and keeps the process-wide registry that
 * lookupMessage reads. Catalogues are built lazily, one std::call_once slot per sorted catalogue
 * code, and live for the rest of the process. initializeMessages must run first: it resolves the
 * name through verifiedLocale, registers the catalogue it finds, and marks the registry
 * initialized. lookupMessage then resolves the current locale against the registered names and
 * remembers the result until the locale or the table changes. One mutex guards all registry state.
 */
#include "generated/intl/messages_all.h"

#include "generated/intl/languages.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace veltra::intl {

namespace {

bool isSeparator(char c) { return c == '-' || c == '_'; }

// 2 or 3 (zero-based) when a separator stands there, else none.
std::optional<std::size_t> separatorPosition(std::string_view name) {
  // Position 2 is checked first, so "pt_BR" splits after two letters and "fil_PH" after three;
  // "english" has a separator at neither and yields none.
  if (name.size() > 2 && isSeparator(name[2])) {
    return 2;
  }
  if (name.size() > 3 && isSeparator(name[3])) {
    return 3;
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// One slot per catalogue code, made before any lookup and never resized.
struct Catalogues {
  // Both vectors are sized once from catalogueCodes(), so slot i belongs to catalogueCodes()[i];
  // once_flag cannot be moved, so this vector can never be resized.
  std::vector<std::once_flag> once = std::vector<std::once_flag>(catalogueCodes().size());
  std::vector<std::unique_ptr<MessageLookup>> instances =
      std::vector<std::unique_ptr<MessageLookup>>(catalogueCodes().size());
};

Catalogues& catalogues() {
  static Catalogues c;
  return c;
}

struct Registry {
  std::mutex mutex;
  bool initialized = false;
  std::map<std::string, const MessageLookup*> table;
  std::optional<std::string> defaultLocale;
  bool memoValid = false;
  std::string memoLocale;
  const MessageLookup* memoCatalogue = nullptr;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Callers must already hold r.mutex. An unset default becomes "en_US" and stays recorded, so
// defaultLocale() reports it afterwards.
std::string currentLocaleLocked(Registry& r) {
  if (!r.defaultLocale) {
    r.defaultLocale = "en_US";
  }
  return *r.defaultLocale;
}

}  // namespace

const std::vector<std::string>& catalogueCodes() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> out;
    for (const LanguageRow& row : languages()) out.emplace_back(row.code);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return codes;
}

std::string canonicalizedLocale(std::string_view name) {
  if (name == "C") {
    return "en_ISO";
  }
  const auto sep = separatorPosition(name);
  if (name.size() <= 4 || !sep) {
    return std::string(name);
  }
  const std::string_view language = name.substr(0, *sep);
  const std::string_view region = name.substr(*sep + 1);
  // Trace: "pt-br" has a separator at 2, giving "pt" and "br", hence "pt_BR"; "zh_Hant_TW" keeps
  // its region part "Hant_TW" as is, since it is longer than three characters.
  return std::string(language) + "_" + (region.size() <= 3 ? upper(region) : std::string(region));
}

// Trace: "pt_BR" gives "pt", "EN" gives "en", "english" comes back unchanged, and a one-character
// name passes through as is.
std::string shortLocale(std::string_view name) {
  if (name == "invalid") {
    return "in";
  }
  if (name.size() < 2) {
    return std::string(name);
  }
  if (const auto sep = separatorPosition(name)) {
    return lower(name.substr(0, *sep));
  }
  if (name.size() > 3) {
    return std::string(name);
  }
  return lower(name);
}

std::string aliasLocale(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 8> twins = {{
      {"iw", "he"},
      {"he", "iw"},
      {"fil", "tl"},
      {"tl", "fil"},
      {"id", "in"},
      {"in", "id"},
      {"no", "nb"},
      {"nb", "no"},
  }};
  for (const auto& [from, to] : twins) {
    if (name == from) {
      return std::string(to);
    }
  }
  return std::string(name);
}

std::optional<std::string> verifiedLocale(std::string_view name,
                                          const std::function<bool(std::string_view)>& known) {
  const std::string canonical = canonicalizedLocale(name);
  const std::string shortForm = shortLocale(name);
  // Order matters, because the first known form wins. With only "pt" known, "pt-br" fails as
  // itself and as "pt_BR", then matches its short form "pt".
  const std::string candidates[] = {
      std::string(name),      canonical, shortForm, aliasLocale(name), aliasLocale(shortForm),
      aliasLocale(canonical), "fallback"};
  for (const auto& c : candidates) {
    if (known(c)) {
      return c;
    }
  }
  return std::nullopt;
}

const std::map<std::string, Loader>& _deferredLibraries() {
  static const std::map<std::string, Loader> table = [] {
    std::map<std::string, Loader> t;
    for (const auto& code : catalogueCodes()) {
      t.emplace(code, [] {});
    }
    return t;
  }();
  return table;
}

const MessageLookup* _findExact(std::string_view code) {
  const auto& codes = catalogueCodes();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (code != codes[i]) {
      continue;
    }
    auto& c = catalogues();
    // A catalogue code with no data leaves the slot null for good, since call_once will not run
    // again; if construction throws, the flag stays unset and the next call retries.
    std::call_once(c.once[i], [&] {
      if (const CatalogueData* data = catalogueData(codes[i])) {
        c.instances[i] = std::make_unique<MessageLookup>(*data);
      }
    });
    return c.instances[i].get();
  }
  return nullptr;
}

bool _messagesExistFor(std::string_view name) {
  try {
    return _findExact(name) != nullptr;
  } catch (...) {
    return false;
  }
}

const MessageLookup* _findGeneratedMessagesFor(std::string_view name) {
  const auto resolved = verifiedLocale(name, [](std::string_view n) { return _messagesExistFor(n); });
  return resolved ? _findExact(*resolved) : nullptr;
}

bool initializeMessages(std::string_view localeName) {
  const auto& loaders = _deferredLibraries();
  const auto code = verifiedLocale(
      localeName, [&](std::string_view n) { return loaders.find(std::string(n)) != loaders.end(); });
  if (!code) {
    return false;
  }
  loaders.at (*code)();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.initialized = true;
  // An already registered code keeps its entry and skips the search, and the remembered resolution
  // stays valid.
  if (r.table.count(*code) == 0) {
    const std::string canonical = canonicalizedLocale(*code);
    if (const MessageLookup* found = _findGeneratedMessagesFor(canonical)) {
      r.table[*code] = found;
      r.table[canonical] = found;
      // A remembered miss for a locale that now has a catalogue must not outlive this.
      r.memoValid = false;
    }
  }
  return true;
}

void setDefaultLocale(std::string name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.defaultLocale = std::move(name);
}

std::optional<std::string> defaultLocale() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.defaultLocale;
}

std::string currentLocale() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return currentLocaleLocked(r);
}

std::string lookupMessage(std::string_view key, std::string_view englishDefault, const MessageArgs& args) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.initialized) {
    return std::string(englishDefault);
  }
  const std::string locale = currentLocaleLocked(r);
  // The resolution is reused while the current locale stays the same and no registration has
  // cleared it; a locale with no match is remembered as a null catalogue.
  if (!r.memoValid || r.memoLocale != locale) {
    const auto resolved = verifiedLocale(
        locale, [&](std::string_view n) { return r.table.find(std::string(n)) != r.table.end(); });
    const auto it = r.table.find(resolved.value_or(locale));
    r.memoLocale = locale;
    r.memoCatalogue = it == r.table.end() ? nullptr : it->second;
    r.memoValid = true;
  }
  if (r.memoCatalogue == nullptr) {
    return std::string(englishDefault);
  }
  auto text = r.memoCatalogue->lookup(key, args);
  // A key the catalogue lacks, or arguments that do not fit its entry, also fall back to the
  // English default.
  return text ? std::move(*text) : std::string(englishDefault);
}

bool isRegistryInitialized() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.initialized;
}

std::vector<std::string> registeredLocaleNames() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  for (const auto& [name, cat] : r.table) {
    out.push_back(name);
  }
  return out;
}

void resetForTesting() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.initialized = false;
  // Built catalogues are not dropped here; only the registry forgets them, so a later
  // initializeMessages reuses the same instances.
  r.table.clear();
  r.defaultLocale.reset();
  r.memoValid = false;
  r.memoCatalogue = nullptr;
}

}  // namespace veltra::intl
