#pragma once

// Owns, for one run of the application, what is long-lived and holds Qt objects: the root window,
// the controllers, the engine services, the platform ports and the shared HTTP clients. Its end
// destroys them in that order while the QApplication still exists, so nothing of Qt is left for
// the destructors of statics at process exit (a tray icon destroyed then crashed every exit).

#include <QPointer>
#include <QWidget>

namespace veltra {

class AppScope {
 public:
  AppScope() = default;
  ~AppScope();
  AppScope(const AppScope&) = delete;
  AppScope& operator=(const AppScope&) = delete;

  // The application's root window; destroyed first at the end.
  void adoptRoot(QWidget* root);
  QWidget* root() const { return root_; }
  // Writes a pending save and destroys everything the scope owns; a second call does nothing.
  void end();

 private:
  QPointer<QWidget> root_;
  bool ended_ = false;
};

}  // namespace veltra
