#pragma once

// Window-modal dialogs drawn over the window: a dimmed barrier with the dialog's content in the
// middle. The newest dialog is on top and takes the input; Esc is the back action.

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <vector>

#include <QCoro/QCoroTask>

namespace veltra {

struct DialogOptions {
  // A tap on the barrier closes the dialog (with an empty result).
  bool barrierDismissible = true;
  // Back actions (Esc) leave the dialog open.
  bool refusePop = false;
};

class DialogRoute : public QWidget {
  Q_OBJECT

 public:
  DialogRoute(QWidget* content, DialogOptions options, QWidget* parent);
  ~DialogRoute() override;

  // Closes once; later calls do nothing. The route is deleted later.
  void close(const QVariant& result = {});
  bool isClosed() const { return closed_; }
  QWidget* content() const { return content_; }
  const DialogOptions& options() const { return options_; }

 Q_SIGNALS:
  void closed(const QVariant& result);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  QWidget* content_;
  DialogOptions options_;
  bool closed_ = false;
};

class DialogHost : public QWidget {
  Q_OBJECT

 public:
  explicit DialogHost(QWidget* window);
  ~DialogHost() override;

  static DialogHost* instance();

  // Shows the content (the host takes it) in a new dialog on top.
  DialogRoute* open(QWidget* content, DialogOptions options = {});
  // Closes the top dialog as a back action would not: always, whatever its options.
  bool closeTop(const QVariant& result = {});
  int openCount() const;
  DialogRoute* topRoute() const;

  // The OK/Cancel alert: title, message and the two labels (shown in capitals). Completes with
  // true for OK, false for Cancel, a tap outside or a back action. Without a host: false at once.
  static QCoro::Task<bool> confirmAlert(QString title, QString message, QString okLabel, QString cancelLabel);
  // An alert with one button; completes when it closes.
  static QCoro::Task<void> plainAlert(QString title, QString message, QString okLabel);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void forget(DialogRoute* route);
  std::vector<QPointer<DialogRoute>> routes_;
  // Where the keyboard was before the first dialog opened; it goes back there when the last closes.
  QPointer<QWidget> focusBefore_;
};

}  // namespace veltra
