// Turns the languages table, the catalogue data files (one JSON object per language) and the
// locale subtag table into C++ tables at build time, and refuses data that is not of their form.
//
//   catalogue_gen catalogues <languages.json> <out.cpp> <english_texts.h> <languages_out.cpp>
//   <data/xx.json>... catalogue_gen subtags <out.cpp> <locale_subtags.json>
//
// languages.json is an array with one object per language, in the language list's order:
//   code            the catalogue's code, two or three lower-case letters ("af")
//   english         the English name, by which the installer's file chooses the language ("Dutch")
//   native          the name in the language list ("Nederlands")
//   direction       "ltr" or "rtl"
//   countryNames    the iso-codes locale of the country names ("nl"), null for the English ones
//   qtTranslations  the locale of Qt's catalogues (qtbase_<locale>.qm), null for none (English)
// Every row has its catalogue data/<code>.json and every catalogue its row.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

const char* const kTwoPieceKey = "first0DaysFreeThen1";

// Keys that cannot be C++ identifiers as they stand get a trailing underscore.
const std::set<std::string> kReserved = {
    "alignas",     "alignof",   "and",        "and_eq",    "asm",      "auto",         "bitand",
    "bitor",       "bool",      "break",      "case",      "catch",    "char",         "char8_t",
    "char16_t",    "char32_t",  "class",      "compl",     "concept",  "const",        "consteval",
    "constexpr",   "constinit", "const_cast", "continue",  "co_await", "co_return",    "co_yield",
    "decltype",    "default",   "delete",     "do",        "double",   "dynamic_cast", "else",
    "enum",        "explicit",  "export",     "extern",    "false",    "float",        "for",
    "friend",      "goto",      "if",         "inline",    "int",      "long",         "mutable",
    "namespace",   "new",       "noexcept",   "not",       "not_eq",   "nullptr",      "operator",
    "or",          "or_eq",     "private",    "protected", "public",   "register",     "reinterpret_cast",
    "requires",    "return",    "short",      "signed",    "sizeof",   "static",       "static_assert",
    "static_cast", "struct",    "switch",     "template",  "this",     "thread_local", "throw",
    "true",        "try",       "typedef",    "typeid",    "typename", "union",        "unsigned",
    "using",       "virtual",   "void",       "volatile",  "wchar_t",  "while",        "xor",
    "xor_eq"};

[[noreturn]] void fail(const std::string& file, const std::string& what) {
  throw std::runtime_error(file + ": " + what);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(path, "cannot be read");
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A C++ string literal; bytes outside printable ASCII as octal escapes (which never run on).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool isIdentifier(const std::string& key) {
  if (key.empty() || !(std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_')) {
    return false;
  }
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

struct Language {
  std::string code;
  std::string english;
  std::string native;
  bool rightToLeft = false;
  std::string qtTranslations;  // empty: none
};

bool isLocaleName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@';
  });
}

// Reads the languages table and checks every row: the six fields and nothing else, a code of two
// or three lower-case letters once only, names that are non-empty texts, a known direction, and
// locale names that are names (they become file names of the build).
std::vector<Language> readLanguages(const std::string& path) {
  Json doc;
  try {
    doc = Json::parse(readFile(path));
  } catch (const Json::exception& e) {
    fail(path, std::string("not valid JSON: ") + e.what());
  }
  if (!doc.is_array() || doc.empty()) {
    fail(path, "must hold an array of languages");
  }
  static const std::set<std::string> kFields = {"code",      "english",      "native",
                                                "direction", "countryNames", "qtTranslations"};
  std::vector<Language> out;
  std::set<std::string> codes;
  std::set<std::string> englishNames;
  for (size_t i = 0; i < doc.size(); ++i) {
    const Json& row = doc[i];
    const std::string where = "row " + std::to_string(i + 1);
    if (!row.is_object()) {
      fail(path, where + " is not an object");
    }
    for (const auto& [field, value] : row.items()) {
      if (kFields.count(field) == 0) {
        fail(path, where + " has an unknown field \"" + field + "\"");
      }
    }
    for (const auto& field : kFields) {
      if (!row.contains(field)) {
        fail(path, where + " lacks \"" + field + "\"");
      }
    }
    auto text = [&](const char* field) {
      const Json& v = row.at(field);
      if (!v.is_string() || v.get_ref<const std::string&>().empty() ||
          v.get_ref<const std::string&>().find('\0') != std::string::npos) {
        fail(path, where + ": \"" + field + "\" must be a non-empty text");
      }
      return v.get<std::string>();
    };
    auto locale = [&](const char* field) {
      const Json& v = row.at(field);
      if (v.is_null()) {
        return std::string();
      }
      if (!v.is_string() || !isLocaleName(v.get_ref<const std::string&>())) {
        fail(path, where + ": \"" + field + "\" must be a locale name or null");
      }
      return v.get<std::string>();
    };
    Language l;
    l.code = text("code");
    if (l.code.size() < 2 || l.code.size() > 3 ||
        !std::all_of(l.code.begin(), l.code.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      fail(path, where + ": the code \"" + l.code + "\" is not two or three lower-case letters");
    }
    if (!codes.insert(l.code).second) {
      fail(path, where + ": a second row for \"" + l.code + "\"");
    }
    l.english = text("english");
    if (!englishNames.insert(l.english).second) {
      fail(path, where + ": a second language named \"" + l.english + "\"");
    }
    l.native = text("native");
    const std::string direction = text("direction");
    if (direction != "ltr" && direction != "rtl") {
      fail(path, where + ": \"direction\" is \"ltr\" or \"rtl\"");
    }
    l.rightToLeft = direction == "rtl";
    locale("countryNames");
    l.qtTranslations = locale("qtTranslations");
    out.push_back(std::move(l));
  }
  if (codes.count("en") == 0) {
    fail(path, "has no row for English (\"en\")");
  }
  return out;
}

std::string codeOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() < 6 || name.substr(name.size() - 5) != ".json") {
    fail(path, "a catalogue file is named <code>.json");
  }
  return name.substr(0, name.size() - 5);
}

struct Catalogue {
  std::string code;
  std::vector<std::string> keys;
  Json values;
};

// Reads one catalogue and checks its form: one object, keys in strictly ascending code-point
// order (so no key twice), non-empty texts, and the two pieces of the two-argument entry.
Catalogue readCatalogue(const std::string& path, const std::set<std::string>& codes) {
  Catalogue cat;
  cat.code = codeOf(path);
  if (codes.count(cat.code) == 0) {
    fail(path, "\"" + cat.code + "\" has no row in the languages table");
  }
  std::vector<std::string> order;
  Json::parser_callback_t track = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      order.push_back(parsed.get<std::string>());
    }
    return true;
  };
  try {
    cat.values = Json::parse(readFile(path), track);
  } catch (const Json::exception& e) {
    fail(path, std::string("not valid JSON: ") + e.what());
  }
  if (!cat.values.is_object()) {
    fail(path, "must hold one JSON object");
  }
  for (size_t i = 1; i < order.size(); ++i) {
    if (!(order[i - 1] < order[i])) {
      fail(path, "key \"" + order[i] + "\" is out of order or repeated (after \"" + order[i - 1] + "\")");
    }
  }
  for (const auto& [key, value] : cat.values.items()) {
    if (!isIdentifier(key)) {
      fail(path, "key \"" + key + "\" is not an identifier");
    }
    if (key == kTwoPieceKey) {
      if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
        fail(path, std::string(kTwoPieceKey) + " must be an array of two texts");
      }
      continue;
    }
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      fail(path, "\"" + key + "\" must be a non-empty text");
    }
    if (value.get_ref<const std::string&>().find('\0') != std::string::npos) {
      fail(path, "\"" + key + "\" holds a NUL character");
    }
  }
  cat.keys = order;
  return cat;
}

void writeIfChanged(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str() == text) {
      return;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    fail(path, "cannot be written");
  }
}

int catalogues(const std::string& table, const std::string& outCpp, const std::string& outHeader,
               const std::string& outLanguages, const std::vector<std::string>& files) {
  const std::vector<Language> languages = readLanguages(table);
  std::set<std::string> codes;
  for (const auto& l : languages) codes.insert(l.code);
  std::map<std::string, Catalogue> byCode;
  for (const auto& f : files) {
    Catalogue c = readCatalogue(f, codes);
    if (byCode.count(c.code) != 0) {
      fail(f, "a second file for \"" + c.code + "\"");
    }
    byCode.emplace(c.code, std::move(c));
  }
  const auto en = byCode.find("en");
  if (en == byCode.end()) {
    throw std::runtime_error("the English catalogue en.json is missing");
  }
  if (!en->second.values.contains(kTwoPieceKey)) {
    throw std::runtime_error("en.json lacks " + std::string(kTwoPieceKey));
  }
  for (const auto& l : languages) {
    if (byCode.count(l.code) == 0) {
      fail(table, "\"" + l.code + "\" has no catalogue file " + l.code + ".json");
    }
  }
  for (const auto& [code, c] : byCode) {
    if (c.keys != en->second.keys) {
      std::vector<std::string> missing;
      std::vector<std::string> extra;
      std::set_difference(en->second.keys.begin(), en->second.keys.end(), c.keys.begin(), c.keys.end(),
                          std::back_inserter(missing));
      std::set_difference(c.keys.begin(), c.keys.end(), en->second.keys.begin(), en->second.keys.end(),
                          std::back_inserter(extra));
      std::string what = "keys differ from en.json:";
      for (const auto& k : missing) what += " missing " + k;
      for (const auto& k : extra) what += " extra " + k;
      fail(code + ".json", what);
    }
  }

  std::ostringstream cpp;
  cpp << "// Generated from app/generated/intl/data/*.json. Do not edit.\n"
      << "#include \"generated/intl/catalogue_data.h\"\n\n"
      << "namespace veltra::intl {\n\nnamespace {\n\n";
  for (const auto& [code, c] : byCode) {
    cpp << "constexpr CatalogueEntry kEntries_" << code << "[] = {\n";
    for (const auto& key : c.keys) {
      const Json& v = c.values.at(key);
      if (v.is_array()) {
        cpp << "    {" << literal(key) << ", " << literal(v[0].get<std::string>()) << ", "
            << literal(v[1].get<std::string>()) << ", true},\n";
      } else {
        cpp << "    {" << literal(key) << ", " << literal(v.get<std::string>()) << ", {}, false},\n";
      }
    }
    cpp << "};\n";
    cpp << "constexpr CatalogueData kCatalogue_" << code << "{" << literal(code) << ", kEntries_" << code
        << ", sizeof(kEntries_" << code << ") / sizeof(kEntries_" << code << "[0])};\n\n";
  }
  cpp << "}  // namespace\n\nconst CatalogueData* catalogueData(std::string_view code) {\n";
  for (const auto& [code, c] : byCode) {
    cpp << "  if (code == " << literal(code) << ") return &kCatalogue_" << code << ";\n";
  }
  cpp << "  return nullptr;\n}\n\n}  // namespace veltra::intl\n";

  std::ostringstream h;
  h << "// Generated from app/generated/intl/data/en.json. Do not edit.\n"
    << "// The English texts, which are also the defaults of the text accessor's getters.\n"
    << "#pragma once\n\n#include <string_view>\n\nnamespace veltra::intl::en_text {\n\n";
  for (const auto& key : en->second.keys) {
    const Json& v = en->second.values.at(key);
    if (v.is_array()) {
      continue;
    }
    const std::string name = kReserved.count(key) != 0 ? key + "_" : key;
    h << "inline constexpr std::string_view " << name << " = " << literal(v.get<std::string>()) << ";\n";
  }
  h << "\n}  // namespace veltra::intl::en_text\n";

  std::ostringstream rows;
  rows << "// Generated from app/generated/intl/languages.json. Do not edit.\n"
       << "#include \"generated/intl/languages.h\"\n\n"
       << "namespace veltra::intl {\n\nnamespace {\n\n"
       << "constexpr LanguageRow kLanguages[] = {\n";
  for (const auto& l : languages) {
    rows << "    {" << literal(l.code) << ", " << literal(l.english) << ", " << literal(l.native) << ", "
         << (l.rightToLeft ? "true" : "false") << ", " << literal(l.qtTranslations) << "},\n";
  }
  rows << "};\n\n}  // namespace\n\n"
       << "std::span<const LanguageRow> languages() { return kLanguages; }\n\n"
       << "}  // namespace veltra::intl\n";

  writeIfChanged(outCpp, cpp.str());
  writeIfChanged(outHeader, h.str());
  writeIfChanged(outLanguages, rows.str());
  return 0;
}

int subtags(const std::string& outCpp, const std::string& file) {
  Json doc;
  try {
    doc = Json::parse(readFile(file));
  } catch (const Json::exception& e) {
    fail(file, std::string("not valid JSON: ") + e.what());
  }
  std::ostringstream cpp;
  cpp << "// Generated from app/generated/locale_subtags.json. Do not edit.\n"
      << "#include \"generated/locale_subtags.h\"\n\nnamespace veltra::intl {\n\nnamespace {\n\n";
  for (const char* kind : {"language", "region"}) {
    const auto it = doc.find(kind);
    if (it == doc.end() || !it->is_object() || it->empty()) {
      fail(file, std::string("needs a non-empty \"") + kind + "\" object");
    }
    cpp << "constexpr SubtagAlias k_" << kind << "[] = {\n";
    std::string previous;
    for (const auto& [from, to] : it->items()) {
      if (!to.is_string() || from <= previous) {
        fail(file, std::string("\"") + kind + "\" must map texts to texts in ascending order");
      }
      previous = from;
      cpp << "    {" << literal(from) << ", " << literal(to.get<std::string>()) << "},\n";
    }
    cpp << "};\n\n";
  }
  cpp << "}  // namespace\n\n"
      << "std::span<const SubtagAlias> deprecatedLanguageSubtags() { return k_language; }\n"
      << "std::span<const SubtagAlias> deprecatedRegionSubtags() { return k_region; }\n\n"
      << "}  // namespace veltra::intl\n";
  writeIfChanged(outCpp, cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 6 && args[0] == "catalogues") {
      return catalogues(args[1], args[2], args[3], args[4],
                        std::vector<std::string>(args.begin() + 5, args.end()));
    }
    if (args.size() == 3 && args[0] == "subtags") {
      return subtags(args[1], args[2]);
    }
    std::cerr << "usage: catalogue_gen catalogues <languages.json> <out.cpp> <out.h> <languages_out.cpp> "
                 "<data.json>...\n"
                 "       catalogue_gen subtags <out.cpp> <subtags.json>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "catalogue_gen: " << e.what() << "\n";
    return 1;
  }
}
