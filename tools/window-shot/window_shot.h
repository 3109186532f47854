#pragma once

#include <QImage>
#include <QRect>

#include <sys/types.h>

#include <cstdint>

namespace veltra::window_shot {

// A mapped top-level window of one process (by _NET_WM_PID) on the display named by
// displayName, with its place on the screen. id is 0 when the process shows none.
struct ShownWindow {
  uint32_t id = 0;
  QRect geometry;
};

ShownWindow findShownWindow(const char* displayName, pid_t pid);

// The window's pixels through the running QGuiApplication's screen (same display).
QImage grab(const ShownWindow& window);

// The main page at 500x700: a light title bar above the dark sidebar on the left and a light page
// on the right. The start-up placeholder (white) and any other window fail.
bool showsMainPage(const QImage& window);
// The main page dimmed by the scrim of a dialog over it.
bool showsMainPageUnderDialog(const QImage& window);

// A left click at a point of the window (its own coordinates), sent to the window as the server
// would send it.
bool click(const char* displayName, const ShownWindow& window, QPoint at);

}  // namespace veltra::window_shot
