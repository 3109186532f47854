// Saves a picture of a process's window once it shows the main page and has stopped changing:
//   veltra_window_shot --pid N --out FILE [--timeout-ms 90000] [--settle-ms 1500] [--close-dialogs]
// With --close-dialogs, a dialog over the main page (the first start's greeting) is closed with a
// click outside it, as a user would.
// on the X display named by DISPLAY. Exits 0 with the path printed, 1 when no main page showed in
// time (the window's last picture is saved then), 2 when the process ended first, 64 for bad
// arguments.
#include "window_shot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool number(const char* text, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value <= 0) return false;
  *out = value;
  return true;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: veltra_window_shot --pid N --out FILE [--timeout-ms N] [--settle-ms N] [--close-dialogs]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  long long pid = 0, timeout = 90000, settle = 1500;
  bool closeDialogs = false;
  QString out;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--pid") == 0 && hasValue) {
      if (!number(argv[++i], &pid)) return usage();
    } else if (std::strcmp(argv[i], "--out") == 0 && hasValue) {
      out = QString::fromLocal8Bit(argv[++i]);
    } else if (std::strcmp(argv[i], "--timeout-ms") == 0 && hasValue) {
      if (!number(argv[++i], &timeout)) return usage();
    } else if (std::strcmp(argv[i], "--settle-ms") == 0 && hasValue) {
      if (!number(argv[++i], &settle)) return usage();
    } else if (std::strcmp(argv[i], "--close-dialogs") == 0) {
      closeDialogs = true;
    } else {
      return usage();
    }
  }
  if (pid == 0 || out.isEmpty()) return usage();
  const QByteArray display = qgetenv("DISPLAY");
  if (display.isEmpty()) {
    std::fprintf(stderr, "veltra_window_shot: no DISPLAY\n");
    return 64;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);

  QElapsedTimer clock;
  clock.start();
  QImage last, latestAny;
  qint64 stableSince = -1;
  qint64 firstMainPage = -1;
  int clicks = 0;
  qint64 lastClick = -1000000;
  // After the main page first shows, at most this long for it to stop changing (animations).
  const qint64 settleLimit = settle * 8;
  while (clock.elapsed() < timeout) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
      std::fprintf(stderr, "veltra_window_shot: process %lld ended before its main page showed\n", pid);
      return 2;
    }
    const auto window = veltra::window_shot::findShownWindow(display.constData(), static_cast<pid_t>(pid));
    const QImage image = veltra::window_shot::grab(window);
    if (!image.isNull()) latestAny = image;
    if (veltra::window_shot::showsMainPage(image)) {
      if (firstMainPage < 0) firstMainPage = clock.elapsed();
      if (image != last) {
        last = image;
        stableSince = clock.elapsed();
      }
      const bool settled = clock.elapsed() - stableSince >= settle;
      if (settled || clock.elapsed() - firstMainPage >= settleLimit) {
        if (!last.save(out, "PNG")) {
          std::fprintf(stderr, "veltra_window_shot: cannot write %s\n", out.toLocal8Bit().constData());
          return 1;
        }
        if (!settled)
          std::fprintf(stderr, "veltra_window_shot: the window kept changing; saved its latest picture\n");
        std::printf("%s\n", out.toLocal8Bit().constData());
        return 0;
      }
    } else {
      last = QImage();
      firstMainPage = -1;
      if (closeDialogs && clicks < 5 && clock.elapsed() - lastClick >= 1000 &&
          veltra::window_shot::showsMainPageUnderDialog(image)) {
        // Below the dialogs' cards, on the scrim.
        veltra::window_shot::click(display.constData(), window, QPoint(250, 670));
        ++clicks;
        lastClick = clock.elapsed();
      }
    }
    QThread::msleep(100);
  }
  std::fprintf(stderr, "veltra_window_shot: no main page within %lld ms\n", timeout);
  // What the window showed instead, to see why.
  if (!latestAny.isNull() && latestAny.save(out, "PNG")) {
    std::fprintf(stderr, "veltra_window_shot: the window's last picture is in %s\n",
                 out.toLocal8Bit().constData());
  }
  return 1;
}
