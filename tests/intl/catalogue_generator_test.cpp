// The build refuses catalogue data that is not of the catalogue form.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

struct GenResult {
  int exitCode;
  QString errors;
};

GenResult runGenerator(const QTemporaryDir& dir, const std::map<QString, QByteArray>& files) {
  QStringList args = {"catalogues", dir.filePath("out.cpp"), dir.filePath("out.h")};
  for (const auto& [name, text] : files) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    args << f.fileName();
  }
  QProcess p;
  p.start(QStringLiteral(VELTRA_CATALOGUE_GEN), args);
  EXPECT_TRUE(p.waitForFinished(20000));
  return {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
}

TEST(CatalogueGenerator, AcceptsTheFormAndRefusesEverythingElse) {
  const QByteArray en = R"({"a": "A", "first0DaysFreeThen1": ["F ", " T "], "ok": "Ok"})";
  struct Case {
    const char* name;
    std::map<QString, QByteArray> files;
    const char* complaint;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"valid",
       {{"en.json", en}, {"de.json", R"({"a": "Ä", "first0DaysFreeThen1": ["E ", " D "], "ok": "OK"})"}},
       nullptr},
      {"no English", {{"de.json", en}}, "en.json is missing"},
      {"unknown code", {{"en.json", en}, {"nl.json", en}}, "not one of the sixteen"},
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
    if (c.complaint == nullptr) {
      EXPECT_EQ(r.exitCode, 0) << r.errors.toStdString();
      QFile cpp(dir.filePath("out.cpp"));
      ASSERT_TRUE(cpp.open(QIODevice::ReadOnly));
      const QByteArray text = cpp.readAll();
      EXPECT_TRUE(text.contains(R"({"first0DaysFreeThen1", "E ", " D ", true})"));
      EXPECT_TRUE(text.contains(R"({"a", "\303\204", {}, false})")) << "non-ASCII text as octal escapes";
    } else {
      EXPECT_NE(r.exitCode, 0);
      EXPECT_TRUE(r.errors.contains(c.complaint)) << r.errors.toStdString();
    }
  }
}

}  // namespace
