// A save killed in the middle of writing leaves its new file beside the state; the next start
// removes it, and nothing else that only looks like it.

#include "common/app_logger.h"
#include "common/global_data.h"
#include "common/preference_store.h"

#include "veltra/test/child_process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <iostream>

namespace veltra {
namespace {

using namespace std::chrono_literals;

constexpr qint64 kStateBytes = 16 * 1024 * 1024;

QStringList temporaries(const QString& folder) {
  return QDir(folder).entryList({QStringLiteral("preferences.json.tmp-*")},
                                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Starts the save loop and kills it (SIGKILL) as soon as a save has made its new file: the
// answer is the killed process's id, or -1.
pid_t killInTheMiddleOfASave(const QString& folder) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0) return -1;
  ::inotify_add_watch(watch, folder.toLocal8Bit().constData(), IN_CREATE);
  test::ChildProcess saver({VELTRA_STATE_SAVE_LOOP, folder.toStdString(), std::to_string(kStateBytes)}, {},
                           QDir(folder).filePath(QStringLiteral("../saver.out")).toStdString());
  pid_t killed = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  alignas(inotify_event) char events[4096];
  while (saver.started() && killed < 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 &&
          QString::fromLocal8Bit(event->name).startsWith(QLatin1String("preferences.json.tmp-"))) {
        ::kill(saver.pid(), SIGKILL);
        killed = saver.pid();
        break;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  if (killed > 0) saver.Wait(10s);
  return killed;
}

TEST(KilledSave, TheNextStartRemovesWhatItLeftAndNothingElse) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  AppLogger::resetForTesting();
  AppLogger::initAt(dir.filePath(QStringLiteral("log")));
  const QString prefs = dir.filePath(QStringLiteral("prefs"));
  ASSERT_TRUE(QDir().mkpath(prefs));
  // A state of an earlier run: the saver's start then writes nothing, and each of its saves is large.
  {
    QFile state(QDir(prefs).filePath(QStringLiteral("preferences.json")));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write(R"({"app_data":{"installDay":"2026-01-01"}})");
  }

  // The kill may come after a save's rename (then nothing is left); it is tried again then.
  pid_t killed = -1;
  QStringList left;
  for (int attempt = 0; attempt < 5 && left.isEmpty(); ++attempt) {
    killed = killInTheMiddleOfASave(prefs);
    ASSERT_GT(killed, 0) << "no save was seen";
    left = temporaries(prefs);
  }
  ASSERT_EQ(left.size(), 1) << "the killed save left no new file";
  std::cout << "the killed save left " << left.first().toStdString() << " of "
            << QFileInfo(QDir(prefs).filePath(left.first())).size() << " bytes\n";

  // Beside it, what only looks like it: each must stay as it is.
  const QString dead = QString::number(killed);
  const QString outside = dir.filePath(QStringLiteral("outside.json"));
  {
    QFile f(outside);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("outside");
  }
  auto plantFile = [&](const QString& name) {
    QFile f(QDir(prefs).filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
    f.write("{}");
    return QDir(prefs).filePath(name);
  };
  struct Kept {
    QString name;
    const char* why;
  };
  std::vector<Kept> kept = {
      {"preferences.json.tmp-" + dead + "-1-2.bak", "another name"},
      {"preferences.json.tmp-" + dead + "-x-2", "another name"},
      {"other.json.tmp-" + dead + "-1-2", "another file's"},
      {"preferences.json.unreadable-20260101T000000000", "a state kept aside"},
      {"preferences.json.tmp-" + QString::number(::getpid()) + "-1-2", "its writer still runs"},
      {"preferences.json.tmp-" + dead + "-2-2", "a folder"},
      {"preferences.json.tmp-" + dead + "-3-2", "a link"},
      {"preferences.json.tmp-" + dead + "-4-2", "a pipe"},
  };
  for (const Kept& k : kept) {
    const std::string path = QDir(prefs).filePath(k.name).toStdString();
    const QString why = QString::fromLatin1(k.why);
    if (why == QLatin1String("a folder")) {
      ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path)));
    } else if (why == QLatin1String("a link")) {
      ASSERT_TRUE(QFile::link(outside, QString::fromStdString(path)));
    } else if (why == QLatin1String("a pipe")) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      plantFile(k.name);
    }
  }
  if (::geteuid() == 0) {
    const QString theirs = plantFile("preferences.json.tmp-" + dead + "-5-2");
    ASSERT_EQ(::chown(theirs.toLocal8Bit().constData(), 65534, 65534), 0);
    kept.push_back({QFileInfo(theirs).fileName(), "another user's"});
  }

  // The next start.
  GlobalData::resetForTesting();
  PreferenceStore::setSharedDirectory(prefs);
  GlobalData::init();

  EXPECT_FALSE(QFileInfo::exists(QDir(prefs).filePath(left.first())))
      << "the killed save's file is still there";
  for (const Kept& k : kept) {
    EXPECT_TRUE(QFileInfo(QDir(prefs).filePath(k.name)).exists() ||
                QFileInfo(QDir(prefs).filePath(k.name)).isSymLink())
        << k.name.toStdString() << " (" << k.why << ") was removed";
  }
  QFile target(outside);
  ASSERT_TRUE(target.open(QIODevice::ReadOnly));
  EXPECT_EQ(target.readAll(), QByteArray("outside")) << "the link's target was touched";
  // The state itself reads: the last save that reached its place, or none.
  EXPECT_TRUE(GlobalData::preferences().isOpen());

  GlobalData::resetForTesting();
  AppLogger::resetForTesting();
}

}  // namespace
}  // namespace veltra
