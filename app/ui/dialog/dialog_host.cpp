/*
 * Overlays window-modal dialogs on a window. DialogHost is a hidden child covering the window that
 * stacks DialogRoute layers; each layer paints a scrim and centres one content widget. open()
 * creates a route and connects its closed signal to forget(), which drops the route and gives
 * focus back to the new top route or to the widget saved before the first dialog. A route emits
 * closed once, from close() or else from its destructor. The static alerts build a panel, open it
 * on the latest constructed host, and suspend in waitForEnd until closed fires.
 */
#include "ui/dialog/dialog_host.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <memory>

#include "common/app_logger.h"
#include "ui/widgets/toast_host.h"
#include "ui/style/colors.h"
#include "ui/style/focus_ring.h"

namespace veltra {

namespace {

// A function-local static, so it is initialised on first use; QPointer becomes null by itself if
// the host is deleted.
QPointer<DialogHost>& current() {
  static QPointer<DialogHost> host;
  return host;
}

// The alert's white panel: title, message, and the buttons at its end.
QWidget* alertPanel(const QString& title, const QString& message, const std::vector<QPushButton*>& buttons) {
  // Returned without a parent; DialogRoute reparents it when open() wraps it.
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("alertPanel"));
  panel->setAttribute(Qt::WA_StyledBackground, true);
  panel->setStyleSheet(
      QStringLiteral("QWidget#alertPanel { background: %1; border-radius: 12px; }"
                     "QLabel#alertTitle { color: %2; font-size: 17px; font-weight: 600; }"
                     "QLabel#alertMessage { color: %3; font-size: 14px; }"
                     "QPushButton { color: %4; background: transparent; border: none; font-size: 14px;"
                     " font-weight: 600; padding: 8px 12px; }"
                     "QPushButton:hover, QPushButton:focus { background: %5; border-radius: 6px; }")
          .arg(Colors::css(Colors::white), Colors::css(Colors::textDark),
               Colors::css(Colors::alertMessageText), Colors::css(Colors::green),
               Colors::css(Colors::alertButtonHover)) +
      focus_ring::noBox());
  auto* column = new QVBoxLayout(panel);
  // The same room on both sides: in right-to-left languages the texts start at the right edge.
  column->setContentsMargins(22, 20, 22, 12);
  column->setSpacing(12);
  // An empty title adds no heading, so the message starts at the top of the panel.
  if (!title.isEmpty()) {
    auto* heading = new QLabel;
    // Alerts show the backend's messages: plain text only.
    heading->setTextFormat(Qt::PlainText);
    heading->setText(title);
    heading->setObjectName(QStringLiteral("alertTitle"));
    heading->setWordWrap(true);
    column->addWidget(heading);
  }
  auto* body = new QLabel;
  body->setTextFormat(Qt::PlainText);
  body->setText(message);
  body->setObjectName(QStringLiteral("alertMessage"));
  body->setWordWrap(true);
  // Selectable so that the message can be copied.
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(body);
  auto* row = new QHBoxLayout;
  // The stretch pushes the buttons to the row's end in the order given; confirmAlert passes
  // Cancel, then OK.
  row->addStretch();
  for (auto* button : buttons) {
    row->addWidget(button);
  }
  column->addLayout(row);
  // Minimum and maximum width both become 320, so DialogRoute::place() takes exactly that width;
  // the word-wrapped labels then give the height for it.
  panel->setFixedWidth(320);
  return panel;
}

QPushButton* alertButton(const QString& label, const char* name) {
  // Shown in capitals, while the accessible name keeps the label as given.
  auto* button = new QPushButton(label.toUpper());
  button->setObjectName(QString::fromLatin1(name));
  button->setAccessibleName(label);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

// Takes the content as its child. The host sets the route's size afterwards, and resizeEvent
// places the content again then.
DialogRoute::DialogRoute(QWidget* content, DialogOptions options, QWidget* parent)
    : QWidget(parent), content_(content), options_(options) {
  setObjectName(QStringLiteral("dialogRoute"));
  // StrongFocus lets the route hold the keyboard, so Esc reaches keyPressEvent.
  setFocusPolicy(Qt::StrongFocus);
  content_->setParent(this);
  content_->show();
  place();
}

// The empty QVariant sent here reads as false in confirmAlert.
DialogRoute::~DialogRoute() {
  // An awaiting caller must always hear the end, also when the window goes away first.
  if (!closed_) {
    closed_ = true;
    Q_EMIT closed(QVariant());
  }
}

// Hides at once. It emits while the object still exists, so forget() and an awaiting caller run
// inside the emit. deleteLater waits for the event loop, which lets close() be called from a slot
// of a button inside this route.
void DialogRoute::close(const QVariant& result) {
  if (closed_) {
    return;
  }
  closed_ = true;
  hide();
  AppLogger::ui(QStringLiteral("Dialog closed: ") + content_->objectName());
  // closed_ is already set, so topRoute() and openCount() skip this route while forget() runs.
  Q_EMIT closed(result);
  deleteLater();
}

void DialogRoute::mousePressEvent(QMouseEvent* event) {
  // Only presses outside the content's rectangle count; content_ is a direct child, so its
  // geometry and the event position are in the same coordinates.
  if (!content_->geometry().contains(event->position().toPoint()) && options_.barrierDismissible) {
    close();
  }
  // Accepted in every case, so the press never reaches the host or the window below.
  event->accept();
}

void DialogRoute::keyPressEvent(QKeyEvent* event) {
  // Esc is accepted even when refusePop keeps the dialog open, so it is not passed on to the
  // window; other keys get the default handling.
  if (event->key() == Qt::Key_Escape) {
    if (!options_.refusePop) {
      close();
    }
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void DialogRoute::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The route is sized to the host, so the scrim covers the whole window behind the content.
  p.fillRect(rect(), Colors::qcolor(Colors::dialogScrim));
}

void DialogRoute::resizeEvent(QResizeEvent*) { place(); }

// Starts from the size hint, grown to the minimum size; fixed-width content gets exactly its
// width. The size is capped at the route minus 24 px each way (12 px on each side once centred),
// but never below 1×1. Height-for-width content then takes the height for that width. Example: a
// 320-wide alert in an 800×600 route keeps width 320 and is placed at x = (800 − 320) / 2 = 240.
void DialogRoute::place() {
  QSize size = content_->sizeHint().expandedTo(content_->minimumSize());
  if (content_->minimumWidth() == content_->maximumWidth()) {
    size.setWidth(content_->minimumWidth());
  }
  size = size.boundedTo(this->size() - QSize(24, 24)).expandedTo(QSize(1, 1));
  if (content_->hasHeightForWidth()) {
    size.setHeight(std::min(content_->heightForWidth(size.width()), height() - 24));
  }
  content_->setGeometry((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(),
                        size.height());
}

// Becomes the instance() used by the static openers, and follows the window's resizes through
// eventFilter.
DialogHost::DialogHost(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("dialogHost"));
  window->installEventFilter(this);
  setGeometry(window->rect());
  hide();
  current() = this;
}

// Clears the global only if it still points here, so a newer host stays current.
DialogHost::~DialogHost() {
  if (current() == this) {
    current() = nullptr;
  }
  // End the dialogs while this host is whole: each one's end is heard by forget() and its caller.
  std::vector<QPointer<DialogRoute>> routes;
  // Swapped out first: deleting a route emits closed, and forget() then works on the empty member
  // instead of the vector being walked.
  routes.swap(routes_);
  for (const QPointer<DialogRoute>& route : routes) {
    delete route.data();
  }
}

// Null when no host exists or the latest one has been deleted.
DialogHost* DialogHost::instance() { return current().data(); }

DialogRoute* DialogHost::open(QWidget* content, DialogOptions options) {
  // Saved only when no dialog is open, so nested dialogs return focus to where it was before the
  // first one.
  if (routes_.empty()) focusBefore_ = window()->focusWidget();
  auto* route = new DialogRoute(content, options, this);
  route->setGeometry(rect());
  routes_.emplace_back(route);
  // The host is the connection's context, so the link ends if the host goes first.
  connect(route, &DialogRoute::closed, this, [this, route] { forget(route); });
  show();
  raise();
  route->show();
  route->raise();
  route->setFocus();
  // The log says what the window shows, for a reader of the log and for tests that drive it.
  AppLogger::ui(QStringLiteral("Dialog shown: ") + content->objectName());
  // A toast layer with the same parent is raised again so that toasts stay above the dialogs.
  if (auto* toasts = ToastHost::instance(); toasts && toasts->parentWidget() == parentWidget()) {
    toasts->raise();
  }
  return route;
}

void DialogHost::forget(DialogRoute* route) {
  // Also drops entries whose route is already deleted (null QPointer).
  routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                               [route](const QPointer<DialogRoute>& r) { return !r || r == route; }),
                routes_.end());
  if (routes_.empty()) {
    hide();
    // A closed dialog hands the keyboard on along the window's chain, which can end on any
    // control (the purchase pill): back where it was instead.
    QWidget* before = focusBefore_;
    focusBefore_ = nullptr;
    // The saved widget is skipped if it has since been hidden or disabled.
    if (before != nullptr && before->isVisible() && before->isEnabled())
      before->setFocus(Qt::OtherFocusReason);
  } else if (auto* top = topRoute()) {
    top->setFocus();
  }
}

// Returns false when no route is open; otherwise closes the top route whatever its options are.
bool DialogHost::closeTop(const QVariant& result) {
  DialogRoute* top = topRoute();
  if (!top) {
    return false;
  }
  top->close(result);
  return true;
}

int DialogHost::openCount() const {
  // Counts entries that are alive and not yet closed.
  return static_cast<int>(std::count_if(routes_.begin(), routes_.end(),
                                        [](const QPointer<DialogRoute>& r) { return r && !r->isClosed(); }));
}

DialogRoute* DialogHost::topRoute() const {
  // Walks from the newest entry, so the latest route still open is the top.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (*it && !(*it)->isClosed()) {
      return it->data();
    }
  }
  return nullptr;
}

bool DialogHost::eventFilter(QObject* watched, QEvent* event) {
  // On a window resize, the host and every live route take the window's rect, and each route's
  // resizeEvent centres its content again; the base call keeps the event from being eaten.
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    for (auto& route : routes_) {
      if (route) {
        route->setGeometry(rect());
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

namespace {

// Hears a dialog's end and outlives it, so the awaiting caller resumes even when the dialog is
// deleted with its window.
class DialogEnd : public QObject {
  Q_OBJECT
 public:
  explicit DialogEnd(DialogRoute* route) {
    // A direct connection, so ended fires inside the closed emit, including the one in
    // ~DialogRoute, while the route still exists.
    connect(route, &DialogRoute::closed, this, &DialogEnd::ended, Qt::DirectConnection);
  }
 Q_SIGNALS:
  void ended(const QVariant& result);
};

QCoro::Task<QVariant> waitForEnd(DialogRoute* route) {
  // Owned by the coroutine frame and kept until the result arrives. A route deleted without
  // close() yields an empty QVariant.
  auto end = std::make_unique<DialogEnd>(route);
  const QVariant result = co_await qCoro(end.get(), &DialogEnd::ended);
  co_return result;
}

}  // namespace

QCoro::Task<bool> DialogHost::confirmAlert(QString title, QString message, QString okLabel,
                                           QString cancelLabel) {
  DialogHost* host = instance();
  if (!host) {
    co_return false;
  }
  auto* cancel = alertButton(cancelLabel, "alertCancel");
  auto* ok = alertButton(okLabel, "alertOk");
  DialogRoute* route = host->open(alertPanel(title, message, {cancel, ok}));
  // The route is the context, so these lambdas end with it. A barrier tap or Esc closes with an
  // empty QVariant, which toBool() turns into false.
  QObject::connect(cancel, &QPushButton::clicked, route, [route] { route->close(false); });
  QObject::connect(ok, &QPushButton::clicked, route, [route] { route->close(true); });
  const QVariant result = co_await waitForEnd(route);
  co_return result.toBool();
}

QCoro::Task<void> DialogHost::plainAlert(QString title, QString message, QString okLabel) {
  DialogHost* host = instance();
  if (!host) {
    co_return;
  }
  auto* ok = alertButton(okLabel, "alertOk");
  DialogRoute* route = host->open(alertPanel(title, message, {ok}));
  // The true sent here is ignored; the task completes on any close.
  QObject::connect(ok, &QPushButton::clicked, route, [route] { route->close(true); });
  const QVariant ignored = co_await waitForEnd(route);
  Q_UNUSED(ignored);
}

}  // namespace veltra

#include "dialog_host.moc"
