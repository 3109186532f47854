/*
 * Builds the update widget and the object that opens it as a dialog. showUpdate packs its
 * arguments into a Content, builds an UpdateDialog and calls show. show finds a DialogHost (in the
 * context's window first, else the shared one) and opens a fresh UpdateWidget on it as a route.
 * The widget's close button calls back into dismiss. showing_ and route_ are shared between the
 * calls: show sets them, dismiss clears them, and the route's closed signal clears them when the
 * dialog goes some other way. Because the destructor dismisses, dropping the last shared pointer
 * removes the overlay.
 */
#include "utils/update_dialog/update_dialog.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "common/app_logger.h"
#include "common/error_text.h"
#include "ui/dialog/dialog_host.h"
#include "ui/guarded.h"
#include "ui/widget/tinted_icon.h"
#include "ui/style/colors.h"
#include "ui/style/my_text_style.h"
#include "ui/widgets/cycle_button.h"

namespace veltra {

namespace {

// "assets/images/x.png" names our drawing ":/assets/images/x.svg".
QString imageResource(const QString& name) {
  QString path = name.startsWith(QLatin1Char(':')) ? name : QStringLiteral(":/") + name;
  // The .svg is tried only when no .png resource exists. A name already starting with ':' is used
  // as it stands.
  if (!QFile::exists(path) && path.endsWith(QLatin1String(".png")))
    path = path.left(path.size() - 4) + QStringLiteral(".svg");
  return path;
}

}  // namespace

UpdateWidget::UpdateWidget(Content content, QWidget* parent) : QWidget(parent), content_(std::move(content)) {
  setObjectName(QStringLiteral("updateWidget"));
  setAccessibleName(QStringLiteral("update"));
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* image = new QLabel(this);
  image->setObjectName(QStringLiteral("updateTopImage"));
  // Keeps the image at 120/250 of the width: with kWidth 250 it is 250 x 120.
  image->setFixedSize(kWidth, kWidth * 120 / 250);
  image->setPixmap(renderSvg(imageResource(content_.topImage), image->size(), devicePixelRatioF()));
  column->addWidget(image);

  auto* panel = new QWidget();
  panel->setObjectName(QStringLiteral("updatePanel"));
  panel->setAttribute(Qt::WA_StyledBackground, true);
  panel->setStyleSheet(
      QStringLiteral("QWidget#updatePanel { background: white; border-bottom-left-radius: 14px;"
                     " border-bottom-right-radius: 14px; }"));
  auto* inner = new QVBoxLayout(panel);
  inner->setContentsMargins(18, 14, 18, 18);
  inner->setSpacing(10);
  auto* title = new QLabel(panel);
  title->setTextFormat(Qt::PlainText);  // it ends with the backend's version name
  title->setText(content_.title);
  title->setObjectName(QStringLiteral("updateTitle"));
  title->setWordWrap(true);
  MyTextStyle::semiBold(Colors::textDark, 16).apply(title);
  auto* text = new QLabel(content_.content, panel);
  text->setObjectName(QStringLiteral("updateContent"));
  text->setWordWrap(true);
  text->setTextFormat(Qt::PlainText);
  MyTextStyle::regular(Colors::textGrey, 13).apply(text);
  update_ = buildCycleBtn(content_.buttonText, guarded([this] {
                            // Whether the dialog closes is the update action's choice.
                            if (content_.onUpdate) content_.onUpdate();
                          }),
                          std::nullopt, panel);
  update_->setObjectName(QStringLiteral("updateButton"));
  inner->addWidget(title);
  inner->addWidget(text);
  inner->addSpacing(4);
  inner->addWidget(update_);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("updateScroll"));
  scroll->setWidget(panel);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroll->setFixedWidth(kWidth);
  // As tall as the panel wants, up to what the window leaves.
  const int wanted = panel->sizeHint().height();
  // Room is what the parent's height leaves after the image and 120 px for the close button and
  // margins; with no parent, 420 is assumed.
  const int room = parent != nullptr ? parent->height() - image->height() - 120 : 420;
  // The cap is at least 200 and the height at least 120. With a parent 600 tall, room is 360, so a
  // panel wanting 500 gets 360. With a parent 300 tall, room is 60, the cap becomes 200, and a
  // panel wanting 500 gets 200. A panel wanting 80 gets 120.
  scroll->setFixedHeight(qMax(120, qMin(wanted, qMax(room, 200))));
  column->addWidget(scroll);

  // A forced update gets no close button, so only the owner's dismiss can take it down.
  if (!content_.isForce) {
    column->addSpacing(14);
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("updateClose"));
    close_->setAccessibleName(QStringLiteral("close"));
    close_->setCursor(Qt::PointingHandCursor);
    close_->setFixedSize(36, 36);
    close_->setFlat(true);
    close_->setIcon(QIcon(QStringLiteral(":/assets/images/update_ic_close.svg")));
    close_->setIconSize(QSize(32, 32));
    close_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    connect(close_, &QPushButton::clicked, this, guarded([this] {
              if (content_.onClose) content_.onClose();
            }));
    column->addWidget(close_, 0, Qt::AlignHCenter);
  }
}

std::shared_ptr<UpdateDialog> UpdateDialog::showUpdate(QWidget* context, bool isForce,
                                                       std::function<void()> onUpdate, const QString& title,
                                                       const QString& topImage, const QString& buttonText,
                                                       const QString& content) {
  UpdateWidget::Content c;
  c.title = title;
  c.content = content;
  c.topImage = topImage;
  c.buttonText = buttonText;
  c.isForce = isForce;
  c.onUpdate = std::move(onUpdate);
  // The caller's shared pointer owns the dialog; when the last copy goes, the destructor closes
  // the overlay.
  auto dialog = std::make_shared<UpdateDialog>(context, std::move(c));
  dialog->show();
  return dialog;
}

UpdateDialog::UpdateDialog(QWidget* context, UpdateWidget::Content content)
    : context_(context), content_(std::move(content)) {}

// An owner that lets go of its dialog must not leave an overlay that nothing can close.
UpdateDialog::~UpdateDialog() { dismiss(); }

bool UpdateDialog::show() {
  // A second show while open would stack another overlay, so it is refused.
  if (showing_) return false;
  try {
    DialogHost* host = nullptr;
    if (context_) host = context_->window()->findChild<DialogHost*>();
    if (host == nullptr) host = DialogHost::instance();
    if (host == nullptr) return false;
    // Works on a copy so that content_ never holds the callback. The QPointer makes a click after
    // this object is destroyed do nothing.
    UpdateWidget::Content content = content_;
    QPointer<UpdateDialog> self(this);
    content.onClose = [self] {
      if (self) self->dismiss();
    };
    auto* widget = new UpdateWidget(std::move(content), host);
    route_ = host->open(widget, DialogOptions{/*barrierDismissible=*/false, /*refusePop=*/true});
    // When the host refuses, showing_ stays false, so a later show may try again.
    if (!route_) return false;
    showing_ = true;
    // Closed some other way (the window went): no longer showing.
    connect(route_, &DialogRoute::closed, this, [this] {
      showing_ = false;
      route_ = nullptr;
    });
    return true;
  } catch (...) {
    showing_ = false;
    AppLogger::error(QStringLiteral("Failed to show the update dialog"),
                     describeException(std::current_exception()));
    return false;
  }
}

bool UpdateDialog::dismiss() {
  if (!showing_) return false;
  try {
    // Cleared before closing, so a dismiss reached again while the route closes returns false at
    // once.
    showing_ = false;
    // This dialog's own route, not whatever is on top.
    if (route_) route_->close();
    route_ = nullptr;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace veltra
