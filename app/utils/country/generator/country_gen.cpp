// Builds the country table from Debian's iso-codes at build time: the ISO 3166-1 list
// (iso_3166-1.json) and its translations (iso_3166-1.mo of each language), and the Qt resource
// list of the flags of iso-flags-svg.
//
//   country_gen table <out.cpp> <iso_3166-1.json> <code>=<file.mo>...
//   country_gen flags <out.qrc> <flag folder> <iso_3166-1.json>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t word(const std::string& data, std::size_t at, bool swap) {
  if (at + 4 > data.size()) throw std::runtime_error("truncated catalogue");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto b = static_cast<unsigned char>(data[at + (swap ? 3 - i : i)]);
    v |= static_cast<std::uint32_t>(b) << (8 * i);
  }
  return v;
}

// A GNU message catalogue: original text -> translation (first plural form).
std::map<std::string, std::string> readMo(const std::string& path) {
  const std::string data = readFile(path);
  bool swap = false;
  const std::uint32_t magic = word(data, 0, false);
  if (magic == 0xde120495u) {
    swap = true;
  } else if (magic != 0x950412deu) {
    throw std::runtime_error("not a message catalogue: " + path);
  }
  const std::uint32_t count = word(data, 8, swap);
  const std::uint32_t originals = word(data, 12, swap);
  const std::uint32_t translations = word(data, 16, swap);
  auto text = [&](std::uint32_t table, std::uint32_t i) {
    const std::uint32_t length = word(data, table + 8 * i, swap);
    const std::uint32_t offset = word(data, table + 8 * i + 4, swap);
    if (std::size_t(offset) + length > data.size()) throw std::runtime_error("truncated catalogue");
    return data.substr(offset, length);
  };
  std::map<std::string, std::string> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string original = text(originals, i);
    std::string translation = text(translations, i);
    if (original.empty()) continue;  // the header entry
    const auto nul = translation.find('\0');
    if (nul != std::string::npos) translation.resize(nul);
    if (!translation.empty()) out.emplace(std::move(original), std::move(translation));
  }
  return out;
}

std::string literal(const std::string& s) {
  std::ostringstream out;
  out << "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x\"\"", c);  // split so no hex digit follows
      out << buf;
    } else {
      out << c;
    }
  }
  out << '"';
  return out.str();
}

std::vector<Json> countries(const std::string& jsonPath) {
  const Json doc = Json::parse(readFile(jsonPath));
  const Json& list = doc.at("3166-1");
  std::vector<Json> out(list.begin(), list.end());
  return out;
}

int table(int argc, char** argv) {
  const std::string outPath = argv[2];
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> languages;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) throw std::runtime_error("expected code=file.mo: " + arg);
    languages.emplace_back(arg.substr(0, eq), readMo(arg.substr(eq + 1)));
  }
  std::ostringstream out;
  out << "// Generated from Debian's iso-codes at build time; do not edit.\n"
      << "#include \"utils/country/country_table.h\"\n\nnamespace veltra {\n\n"
      << "const std::vector<CountryRecord>& CountryTable::all() {\n"
      << "  static const std::vector<CountryRecord> table = {\n";
  for (const Json& c : countries(argv[3])) {
    const std::string code = c.at("alpha_2").get<std::string>();
    const std::string name = c.at("name").get<std::string>();
    const std::string shown = c.contains("common_name") ? c.at("common_name").get<std::string>() : name;
    out << "    {" << literal(code) << ", " << literal(shown) << ", {";
    bool first = true;
    for (const auto& [lang, mo] : languages) {
      auto it = mo.find(shown);
      if (it == mo.end()) it = mo.find(name);
      if (it == mo.end()) continue;
      out << (first ? "" : ", ") << "{" << literal(lang) << ", " << literal(it->second) << "}";
      first = false;
    }
    out << "}},\n";
  }
  out << "  };\n  return table;\n}\n\n}  // namespace veltra\n";
  std::ofstream file(outPath, std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}

int flags(char** argv) {
  const std::string outPath = argv[2];
  const std::filesystem::path folder = argv[3];
  std::ostringstream out;
  out << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/assets/flags\">\n";
  for (const Json& c : countries(argv[4])) {
    std::string code = c.at("alpha_2").get<std::string>();
    for (char& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::filesystem::path svg = folder / (code + ".svg");
    if (!std::filesystem::exists(svg)) continue;
    out << "  <file alias=\"" << code << ".svg\">" << svg.string() << "</file>\n";
  }
  out << "</qresource>\n</RCC>\n";
  std::ofstream file(outPath, std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "table" && argc >= 4) return table(argc, argv);
    if (mode == "flags" && argc == 5) return flags(argv);
    std::cerr << "usage: country_gen table <out.cpp> <iso_3166-1.json> <code>=<file.mo>...\n"
                 "       country_gen flags <out.qrc> <flag folder> <iso_3166-1.json>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "country_gen: " << e.what() << "\n";
    return 1;
  }
}
