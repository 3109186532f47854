#pragma once

// A window like the application's for view tests: 500 x 700, with the toast layer, the dialog
// layer and the design scale set for its size. The content fills it. While it lives, the
// controllers' screens are this window's (unless a test registered screens of its own).

#include <QString>
#include <QWidget>

#include <memory>

namespace veltra {
class ToastHost;
class DialogHost;
class Screens;
}  // namespace veltra

namespace veltra::test {

class UiTestWindow : public QWidget {
 public:
  explicit UiTestWindow(QSize size = QSize(500, 700));
  ~UiTestWindow() override;

  // Replaces the content (the window takes it) and shows the window.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  ToastHost& toasts() const { return *toasts_; }
  DialogHost& dialogs() const { return *dialogs_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* content_ = nullptr;
  ToastHost* toasts_;
  DialogHost* dialogs_;
  std::shared_ptr<Screens> screens_;  // registered by this window
};

// Grabs the widget (after pending layout and paint) into <build>/test-output/screenshots/<name>.png
// and answers the file's path; an empty text when it could not be written.
QString saveScreenshot(QWidget* widget, const QString& name);

// Switches the interface language as the language setting does (texts, locale, direction).
void useLanguage(const QString& code);

}  // namespace veltra::test
