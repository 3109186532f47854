/*
 * Implements the view-test window. The constructor sizes the window and sets the design scale to
 * that size. It then adds dialog and toast hosts as children and registers a WidgetScreens as
 * Screens if none is registered yet. setContent swaps in new content beneath the hosts, and
 * resizeEvent keeps the content and the scale on the window's size. The destructor removes Screens
 * only when the registered one is still the one this window created.
 */
#include "veltra/test/ui_test_window.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QResizeEvent>

#include "controller/controller_registry.h"
#include "ui/dialog/dialog_host.h"
#include "ui/style/design_scale.h"
#include "ui/widget_screens.h"
#include "ui/ui_locale.h"
#include "ui/widgets/toast_host.h"

namespace veltra::test {

UiTestWindow::UiTestWindow(QSize size) {
  setObjectName(QStringLiteral("testWindow"));
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#testWindow { background: #F5F6F8; }"));
  resize(size);
  DesignScale::setWindowSize(size);
  dialogs_ = new DialogHost(this);
  toasts_ = new ToastHost(this);
  if (!ControllerRegistry::has<Screens>()) {
    screens_ = std::make_shared<WidgetScreens>();
    ControllerRegistry::put<Screens>(screens_);
  }
}

UiTestWindow::~UiTestWindow() {
  if (screens_ && ControllerRegistry::has<Screens>() &&
      &ControllerRegistry::find<Screens>() == screens_.get()) {
    ControllerRegistry::remove<Screens>();
  }
}

void UiTestWindow::setContent(QWidget* content) {
  delete content_;
  content_ = content;
  content_->setParent(this);
  content_->setGeometry(rect());
  content_->show();
  // Lowered so the dialog and toast hosts, created earlier as children, stay stacked above the
  // content.
  content_->lower();
  show();
}

void UiTestWindow::resizeEvent(QResizeEvent* event) {
  DesignScale::setWindowSize(event->size());
  if (content_) {
    content_->setGeometry(rect());
  }
  QWidget::resizeEvent(event);
}

QString saveScreenshot(QWidget* widget, const QString& name) {
  // A few rounds of event processing let pending layout and paint run before the grab.
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
  }
  const QString folder = QStringLiteral(VELTRA_SCREENSHOT_DIR);
  if (!QDir().mkpath(folder)) {
    return {};
  }
  const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
  if (!widget->grab().save(path, "PNG")) {
    return {};
  }
  return path;
}

void useLanguage(const QString& code) {
  applyUiLocale(code);
  QApplication::processEvents();
}

}  // namespace veltra::test
