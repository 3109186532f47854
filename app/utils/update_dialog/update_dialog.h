#pragma once

// The dialog with which the update check offers a new version: the top image, a white panel
// with the title, the release notes and the update button, and (unless the update is forced)
// a close button below. The backdrop and back actions never close it; a forced one closes
// only through its owner's dismiss.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace veltra {

class DialogRoute;

class UpdateWidget : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 250;

  struct Content {
    QString title;
    QString content;
    QString topImage;  // a resource path
    QString buttonText;
    bool isForce = false;
    std::function<void()> onUpdate;
    std::function<void()> onClose;  // the owner's dismiss
  };

  explicit UpdateWidget(Content content, QWidget* parent = nullptr);
  QPushButton* updateButton() const { return update_; }
  QPushButton* closeButton() const { return close_; }

 private:
  Content content_;
  QPushButton* update_ = nullptr;
  QPushButton* close_ = nullptr;
};

class UpdateDialog : public QObject {
  Q_OBJECT

 public:
  // Builds the dialog for the navigator of `context` and shows it; the caller keeps the
  // result to dismiss it later. The context may be null: the window's dialog layer is used.
  static std::shared_ptr<UpdateDialog> showUpdate(QWidget* context, bool isForce,
                                                  std::function<void()> onUpdate, const QString& title,
                                                  const QString& topImage, const QString& buttonText,
                                                  const QString& content);

  UpdateDialog(QWidget* context, UpdateWidget::Content content);
  ~UpdateDialog() override;

  // True when it opened the dialog; false when this dialog is showing already or opening
  // failed. Never throws.
  bool show();
  // True when it closed this object's own dialog; false when it was not showing. Never throws.
  bool dismiss();
  bool isShowing() const { return showing_; }
  DialogRoute* route() const { return route_; }

 private:
  QPointer<QWidget> context_;
  UpdateWidget::Content content_;
  QPointer<DialogRoute> route_;
  bool showing_ = false;
};

}  // namespace veltra
