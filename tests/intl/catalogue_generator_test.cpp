// The build refuses a languages table or catalogue data that is not of its form.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Outcome of one generator run: its exit code and whatever it wrote to standard error.
struct GenResult {
  int exitCode;
  QString errors;
};

// Two rows, English and German, as most cases need.
const QByteArray kTwoLanguages = R"([
  {"code": "en", "english": "English", "native": "English", "direction": "ltr", "countryNames": null, "qtTranslations": null},
  {"code": "de", "english": "German", "native": "Deutsch", "direction": "ltr", "countryNames": "de", "qtTranslations": "de"}
])";

// Writes the languages table and each catalogue file into dir, then runs the generator as
// "catalogues <table> out.cpp out.h languages_out.cpp <catalogue files...>".
GenResult runGenerator(const QTemporaryDir& dir, const std::map<QString, QByteArray>& files,
                       const QByteArray& table = kTwoLanguages) {
  QFile languages(dir.filePath("languages.json"));
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(languages.open(QIODevice::WriteOnly | QIODevice::Truncate));
  languages.write(table);
  languages.close();
  QStringList args = {"catalogues", languages.fileName(), dir.filePath("out.cpp"), dir.filePath("out.h"),
                      dir.filePath("languages_out.cpp")};
  // std::map passes the catalogue files in name order, e.g. de.json before en.json.
  for (const auto& [name, text] : files) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    args << f.fileName();
  }
  QProcess p;
  p.start(QStringLiteral(VELTRA_CATALOGUE_GEN), args);
  // A generator that hangs fails the case after 20 s instead of holding up the whole test run.
  EXPECT_TRUE(p.waitForFinished(20000));
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
}

TEST(CatalogueGenerator, AcceptsTheFormAndRefusesEverythingElse) {
  // A valid English catalogue: keys in ascending order, texts non-empty, and the argument message
  // as an array of exactly two texts.
  const QByteArray en = R"({"a": "A", "first0DaysFreeThen1": ["F ", " T "], "ok": "Ok"})";
  struct Case {
    const char* name;
    std::map<QString, QByteArray> files;
    const char* complaint;  // nullptr: accepted
  };
  // Each refusal case breaks one rule of a valid set and names a part of the message the generator
  // must print.
  const std::vector<Case> cases = {
      {"valid",
       {{"en.json", en}, {"de.json", R"({"a": "Ä", "first0DaysFreeThen1": ["E ", " D "], "ok": "OK"})"}},
       nullptr},
      {"no English", {{"de.json", en}}, "en.json is missing"},
      {"unknown code", {{"en.json", en}, {"nl.json", en}}, "\"nl\" has no row in the languages table"},
      {"missing key",
       {{"en.json", en}, {"de.json", R"({"a": "A", "first0DaysFreeThen1": ["E ", " D "]})"}},
       "missing ok"},
      {"extra key",
       {{"en.json", en},
        {"de.json", R"({"a": "A", "b": "B", "first0DaysFreeThen1": ["E", "D"], "ok": "O"})"}},
       "extra b"},
      {"out of order",
       {{"en.json", R"({"ok": "Ok", "a": "A", "first0DaysFreeThen1": ["F", "T"]})"}},
       "out of order"},
      {"repeated key",
       {{"en.json", R"({"a": "A", "a": "B", "first0DaysFreeThen1": ["F", "T"], "ok": "Ok"})"}},
       "repeated"},
      {"one piece",
       {{"en.json", R"({"a": "A", "first0DaysFreeThen1": ["F"], "ok": "Ok"})"}},
       "array of two texts"},
      {"not a text",
       {{"en.json", R"({"a": 1, "first0DaysFreeThen1": ["F", "T"], "ok": "Ok"})"}},
       "non-empty text"},
      {"empty text",
       {{"en.json", R"({"a": "", "first0DaysFreeThen1": ["F", "T"], "ok": "Ok"})"}},
       "non-empty text"},
      {"not JSON", {{"en.json", R"({"a": "A",)"}}, "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const GenResult r = runGenerator(dir, c.files);
    // Accepted: exit code 0, and both outputs exist with the expected rows.
    if (c.complaint == nullptr) {
      EXPECT_EQ(r.exitCode, 0) << r.errors.toStdString();
      QFile cpp(dir.filePath("out.cpp"));
      ASSERT_TRUE(cpp.open(QIODevice::ReadOnly));
      const QByteArray text = cpp.readAll();
      // An array message becomes {key, first piece, second piece, true}; a plain text becomes
      // {key, text, {}, false}.
      EXPECT_TRUE(text.contains(R"({"first0DaysFreeThen1", "E ", " D ", true})"));
      EXPECT_TRUE(text.contains(R"({"a", "\303\204", {}, false})")) << "non-ASCII text as octal escapes";
      QFile rows(dir.filePath("languages_out.cpp"));
      ASSERT_TRUE(rows.open(QIODevice::ReadOnly));
      // Worked row: German has direction "ltr" (false) and countryNames "de" (kept as "de");
      // English has countryNames null, written as "".
      EXPECT_TRUE(
          rows.readAll().contains("    {\"en\", \"English\", \"English\", false, \"\"},\n"
                                  "    {\"de\", \"German\", \"Deutsch\", false, \"de\"},\n"))
          << "the rows in the table's order";
    } else {
      // A refusal is a nonzero exit whose standard error contains the case's complaint.
      EXPECT_NE(r.exitCode, 0);
      EXPECT_TRUE(r.errors.contains(c.complaint)) << r.errors.toStdString();
    }
  }
}

// Each case breaks the languages table in one way while the catalogues stay valid, so only the
// table can cause the refusal.
TEST(CatalogueGenerator, RefusesALanguagesTableNotOfItsForm) {
  const QByteArray en = R"({"a": "A", "first0DaysFreeThen1": ["F ", " T "], "ok": "Ok"})";
  const QByteArray english =
      R"({"code": "en", "english": "English", "native": "English", "direction": "ltr", "countryNames": null, "qtTranslations": null})";
  const QByteArray german =
      R"({"code": "de", "english": "German", "native": "Deutsch", "direction": "ltr", "countryNames": "de", "qtTranslations": "de"})";
  // The two-row table with one change to the German row.
  auto withGerman = [&](const char* from, const char* to) {
    // The check guards against a typo in from, which would leave the row unchanged and turn the
    // case into a valid table.
    QByteArray row = german;
    EXPECT_TRUE(row.contains(from)) << from;
    return "[" + english + ", " + row.replace(from, to) + "]";
  };
  struct Case {
    const char* name;
    QByteArray table;
    const char* complaint;
  };
  // Row numbers in the complaints count from 1, so the German row is "row 2".
  const std::vector<Case> cases = {
      {"a row without its catalogue",
       "[" + english + ", " + german +
           R"(, {"code": "fr", "english": "French",)"
           R"( "native": "Français", "direction": "ltr", "countryNames": "fr",)"
           R"( "qtTranslations": "fr"}])",
       "\"fr\" has no catalogue file fr.json"},
      {"not an array", R"({"en": "English"})", "must hold an array of languages"},
      {"no English row", "[" + german + "]", "has no row for English"},
      {"unknown field", withGerman("countryNames", "countryName"),
       "row 2 has an unknown field \"countryName\""},
      {"missing field", withGerman(R"("direction": "ltr", )", ""), "row 2 lacks \"direction\""},
      {"unknown direction", withGerman(R"("ltr")", R"("rtl ")"), "\"direction\" is \"ltr\" or \"rtl\""},
      {"empty name", withGerman(R"("Deutsch")", R"("")"), "\"native\" must be a non-empty text"},
      {"code twice", withGerman(R"("code": "de")", R"("code": "en")"), "a second row for \"en\""},
      {"English name twice", withGerman(R"("German")", R"("English")"),
       "a second language named \"English\""},
      {"code not of letters", withGerman(R"("code": "de")", R"("code": "de-AT")"),
       "not two or three lower-case letters"},
      {"locale that is a path", withGerman(R"("countryNames": "de")", R"("countryNames": "../de")"),
       "\"countryNames\" must be a locale name or null"},
      {"not JSON", "[" + english, "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Both catalogues hold the valid English text, so any failure comes from the table alone.
    const GenResult r = runGenerator(dir, {{"en.json", en}, {"de.json", en}}, c.table);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.errors.contains(c.complaint)) << r.errors.toStdString();
    // A refused table leaves no partly written rows output behind.
    EXPECT_FALSE(QFile::exists(dir.filePath("languages_out.cpp")));
  }
}

}  // namespace
