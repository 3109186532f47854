// Links reach the browser through an owner-only page that sends it on: the link, which may carry
// the session's token, is on no command line. On Linux a second user reads every process's
// command line from /proc while the opener runs.

#include "ui/ports/link_opener.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <vector>

#include "common/timer_source.h"
#include "veltra/platform/own_file.h"
#include "veltra/platform/process_runner.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltra {
namespace {

using namespace std::chrono_literals;

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const QUrl kLink(QStringLiteral("https://www.veltra.example/m?id=3&lang=en&token=tok-6c1f0a9e27b44d83a5f2"));
constexpr const char* kToken = "tok-6c1f0a9e27b44d83a5f2";

class LinkOpenerPages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  QString folder() const { return QDir(dir_.path()).filePath(QStringLiteral("links")); }
  QStringList pagesLeft() const {
    return QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
  }
  std::shared_ptr<LinkOpener> opener(bool handOverWorks = true) {
    LinkOpener::PageOptions options;
    options.folder = folder();
    options.timers = &timers_;
    options.handOver = [this, handOverWorks](QString page) -> QCoro::Task<platform::DesktopOpenResult> {
      handed_.push_back(page);
      co_return platform::DesktopOpenResult{handOverWorks, handOverWorks ? "" : "no browser"};
    };
    return LinkOpener::throughPages(options);
  }

  QTemporaryDir dir_;
  ManualTimerSource timers_;
  std::vector<QString> handed_;
};

TEST_F(LinkOpenerPages, TheBrowserGetsAnOwnerOnlyPageThatSendsItOnAndThePageGoesAfterItsTime) {
  // A page left by an earlier run goes with the first opening.
  ASSERT_TRUE(QDir().mkpath(folder()));
  QFile left(QDir(folder()).filePath(QStringLiteral("open-00000000000000aa.html")));
  ASSERT_TRUE(left.open(QIODevice::WriteOnly));
  left.close();

  auto links = opener();
  EXPECT_FALSE(links->openUrl(QUrl(QStringLiteral("file:///etc/passwd"))));
  EXPECT_TRUE(handed_.empty());
  ASSERT_TRUE(links->openUrl(kLink));
  ASSERT_EQ(handed_.size(), 1u);
  const QString page = handed_[0];
  EXPECT_FALSE(page.contains(QLatin1String(kToken)));
  EXPECT_EQ(QFileInfo(page).absolutePath(), QFileInfo(folder()).absoluteFilePath());
  EXPECT_EQ(pagesLeft(), QStringList({QFileInfo(page).fileName()})) << "the earlier run's page is gone";
  EXPECT_TRUE(platform::isPrivateFolder(QDir::toNativeSeparators(folder()).toStdString()));
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(page).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::getuid());
#endif
  // The page sends the browser to exactly the link's encoded form, with the query's '&' escaped
  // for the markup and for the script.
  const QByteArray html = readFile(page);
  EXPECT_TRUE(html.contains(
      "content=\"0; url=https://www.veltra.example/m?id=3&amp;lang=en&amp;token=tok-6c1f0a9e27b44d83a5f2\""))
      << html.toStdString();
  EXPECT_TRUE(
      html.contains("window.location.replace(\"https://www.veltra.example/"
                    "m?id=3\\u0026lang=en\\u0026token=tok-6c1f0a9e27b44d83a5f2\")"))
      << html.toStdString();
  EXPECT_EQ(LinkOpener::redirectPage(kLink), html);

  // It stays while the browser may still be starting, and then goes.
  timers_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(LinkOpener::kPageLife) - 1ms);
  EXPECT_TRUE(QFile::exists(page));
  timers_.advance(1ms);
  EXPECT_FALSE(QFile::exists(page));

  // A page the browser could not be given goes at once; one still waiting goes with the opener.
  auto failing = opener(false);
  ASSERT_TRUE(failing->openUrl(kLink));
  ASSERT_EQ(handed_.size(), 2u);
  EXPECT_FALSE(QFile::exists(handed_[1]));
  ASSERT_TRUE(links->openUrl(kLink));
  ASSERT_EQ(handed_.size(), 3u);
  EXPECT_TRUE(QFile::exists(handed_[2]));
  links.reset();
  EXPECT_FALSE(QFile::exists(handed_[2]));
  EXPECT_TRUE(pagesLeft().isEmpty()) << pagesLeft().join(' ').toStdString();
  EXPECT_EQ(timers_.activeCount(), 0);
}

TEST_F(LinkOpenerPages, MarkupAndScriptCharactersInALinkCannotEndThePageEarly) {
  const QUrl odd(QStringLiteral("https://x.example/a'b?q=\"</script><b>&x='y'"));
  const QByteArray html = LinkOpener::redirectPage(odd);
  const QByteArray encoded = odd.toEncoded(QUrl::FullyEncoded);
  ASSERT_TRUE(encoded.contains('\''));  // left as it is by the encoding: escaped by the page
  EXPECT_EQ(html.count("<script>"), 1);
  EXPECT_EQ(html.count("</script>"), 1);
  EXPECT_FALSE(html.contains("<b>"));
  const QByteArray body = html.mid(html.indexOf("<body>"));
  EXPECT_FALSE(body.mid(6).contains('\'')) << body.toStdString();
}

#ifndef _WIN32
// Lets the event loop run (the hand-over resumes there) until the condition holds.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Another user (uid 65534) reads every command line in /proc while the opener runs: it sees the
// opener and its page, never the token.
TEST(LinkOpenerProcesses, TheTokenIsOnNoCommandLineAnotherUserCanRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read /proc as another user";
  const std::optional<std::string> setpriv = platform::systemProgramPath("setpriv");
  ASSERT_TRUE(setpriv.has_value());
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString args = dir.filePath(QStringLiteral("args"));
  const QString release = dir.filePath(QStringLiteral("release"));
  // Stands in for xdg-open: notes what it was given and stays until the test lets it go.
  const QString fake = dir.filePath(QStringLiteral("fake-opener"));
  {
    QFile script(fake);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // It ends by itself too, when the test's folder goes or after a minute.
    script.write(
        QStringLiteral(
            "#!/bin/sh\nprintf '%s' \"$*\" > '%1'\ni=0\n"
            "while [ ! -e '%2' ] && [ -d '%3' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n")
            .arg(args, release, dir.path())
            .toUtf8());
  }
  ASSERT_TRUE(QFile::setPermissions(fake, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther));
  platform::setDesktopOpenerForTesting(fake.toStdString());

  ManualTimerSource timers;
  LinkOpener::PageOptions options;
  options.folder = dir.filePath(QStringLiteral("links"));
  options.timers = &timers;
  auto links = LinkOpener::throughPages(options);
  ASSERT_TRUE(links->openUrl(kLink));
  ASSERT_TRUE(waitFor([&] { return QFile::exists(args); })) << "the opener never started";
  ASSERT_TRUE(waitFor([&] { return !readFile(args).isEmpty(); }));
  const QString page = QString::fromUtf8(readFile(args));

  const auto asOtherUser = [&](std::vector<std::string> command) {
    std::vector<std::string> full{"--reuid=65534", "--regid=65534", "--clear-groups"};
    full.insert(full.end(), command.begin(), command.end());
    return platform::runProcess(*setpriv, full);
  };
  const platform::ProcessResult seen = asOtherUser(
      {"/bin/sh", "-c", "for f in /proc/[0-9]*/cmdline; do tr '\\000' ' ' < \"$f\"; echo; done 2>/dev/null"});
  const platform::ProcessResult read = asOtherUser({"/bin/cat", page.toStdString()});
  QFile(release).open(QIODevice::WriteOnly);
  platform::setDesktopOpenerForTesting({});

  ASSERT_TRUE(seen.started) << seen.error;
  // The watcher does see the opener's command line (and with it everything it was given) ...
  EXPECT_NE(seen.standardOutput.find(fake.toStdString() + " " + page.toStdString()), std::string::npos)
      << seen.standardOutput;
  // ... and the token on none.
  EXPECT_EQ(seen.standardOutput.find(kToken), std::string::npos) << seen.standardOutput;
  EXPECT_FALSE(page.contains(QLatin1String(kToken)));
  EXPECT_TRUE(readFile(page).contains(kToken)) << "the page itself takes the browser to the link";
  EXPECT_NE(read.exitCode, 0) << "another user cannot read the page";
  EXPECT_EQ(read.standardOutput.find(kToken), std::string::npos);

  timers.advance(std::chrono::duration_cast<std::chrono::milliseconds>(LinkOpener::kPageLife));
  EXPECT_FALSE(QFile::exists(page));
}
#endif

}  // namespace
}  // namespace veltra
