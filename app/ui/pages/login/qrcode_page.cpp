/*
 * Shows a sign-in QR code on a fixed-size white card and keeps it in step with a QR-code
 * controller. QrcodePage opens its controller from the registry and asks it for data. On each url
 * or expiry change it calls its own update, which passes the url and the veil and spinner flags to
 * QrCard::setContent. QrCard re-encodes the image only when the text changes, runs a 60 ms timer
 * while spinning, and paints the card, code, veil and arc in that order. The page pauses the
 * controller while hidden, resumes it when shown, pops itself on confirmation and closes the
 * controller in its destructor.
 */
#include "ui/pages/login/qrcode_page.h"

#include "controller/controller_registry.h"
#include "controller/qr_code_controller.h"
#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/pages/login/login_widgets.h"
#include "utils/qr/qr_code.h"
#include "ui/style/colors.h"
#include "ui/style/my_text_style.h"
#include "ui/widgets/cycle_button.h"
#include "ui/widgets/navigator.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

namespace veltra {

namespace {
// Side of the square card in pixels. The code image is rendered at twice this less 48, which is
// 432 pixels, and drawn scaled into the 216-pixel square left inside a 12-pixel inset.
constexpr int kCardSide = 240;
}

QrCard::QrCard(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("qrCard"));
  setFixedSize(kCardSide, kCardSide);
}

void QrCard::setContent(const QString& text, bool veiled, bool spinning) {
  // A null code_ also forces encoding, both on the first call and after an earlier encoding
  // failed, so a text that could not be encoded is tried again on every call.
  if (text != content_ || code_.isNull()) {
    content_ = text;
    // The card draws the code of whatever it holds, the markers included.
    const std::optional<QrMatrix> matrix = encodeQr(text.toUtf8(), QrLevel::H);
    // Level H is the QR code's highest error-correction level. A failed encoding leaves a null
    // image, which paintEvent skips, so only the white card shows.
    code_ = matrix ? renderQr(*matrix, kCardSide * 2 - 48, QrStyle{}) : QImage();
  }
  veiled_ = veiled;
  spinning_ = spinning;
  // spinTimer_ holds the running timer's id or 0, so repeated calls with spinning set never start
  // a second timer, and the next call without it stops the one that runs.
  if (spinning_ && spinTimer_ == 0) spinTimer_ = startTimer(60);
  if (!spinning_ && spinTimer_ != 0) {
    killTimer(spinTimer_);
    spinTimer_ = 0;
  }
  QWidget::update();
}

void QrCard::timerEvent(QTimerEvent* event) {
  // Other timers go to the base class. Each 60 ms tick turns the arc by 30 degrees, so a full turn
  // takes 12 ticks, about 0.72 seconds.
  if (event->timerId() != spinTimer_) return QWidget::timerEvent(event);
  angle_ = (angle_ + 30) % 360;
  QWidget::update();
}

void QrCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF card = rect();
  QPainterPath rounded;
  rounded.addRoundedRect(card, 14, 14);
  p.fillPath(rounded, Colors::qcolor(Colors::white));
  if (!code_.isNull()) {
    // Smoothing is off so the scaled code keeps hard module edges instead of blurring them.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(card.adjusted(12, 12, -12, -12), code_);
  }
  // The veil fills the same rounded path over the code, so the card's corners stay round.
  if (veiled_) p.fillPath(rounded, Colors::qcolor(Colors::qrCodeVeil));
  if (spinning_) {
    QPen pen(Colors::qcolor(Colors::green), 4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const QRectF ring(card.center() - QPointF(18, 18), QSizeF(36, 36));
    // QPainter arc angles are in sixteenths of a degree and positive counter-clockwise. The
    // negated angle_ therefore turns the 270-degree arc clockwise as angle_ grows.
    p.drawArc(ring, -angle_ * 16, 270 * 16);
  }
}

QrcodePage::QrcodePage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("qrcodePage"));
  // The page's controller is in the registry while the page is shown; the page keeps its own even
  // when another page opens one meanwhile.
  controller_ = ControllerRegistry::open<QrCodeController>();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 16);
  outer->setSpacing(12);
  auto* bar = login::buildBackBar(this);
  title_ = new QLabel(bar);
  title_->setObjectName(QStringLiteral("qrTitle"));
  MyTextStyle::semiBold(Colors::textDark, 16).apply(title_);
  // The static_cast needs the back bar's layout to be a QHBoxLayout. Index 1 puts the title right
  // after the row's first item.
  static_cast<QHBoxLayout*>(bar->layout())->insertWidget(1, title_);
  outer->addWidget(bar);
  outer->addStretch(1);

  card_ = new QrCard(this);
  outer->addWidget(card_, 0, Qt::AlignHCenter);
  // A layout on the card itself centres the refresh button over the code. update shows the button
  // only for a failed or expired code.
  auto* over = new QVBoxLayout(card_);
  refresh_ = buildCycleBtn(
      QString(), [this] { controller_->getData(); }, std::nullopt, card_);
  refresh_->setObjectName(QStringLiteral("refreshButton"));
  over->addWidget(refresh_, 0, Qt::AlignCenter);

  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("qrHint"));
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setWordWrap(true);
  hint_->setTextFormat(Qt::RichText);
  MyTextStyle::regular(Colors::textDark, 14).apply(hint_);
  outer->addWidget(hint_);
  outer->addStretch(2);

  // update here is the page's own, which hides QWidget::update. It rereads both url and expired
  // from the controller, so both signals can share it.
  connect(controller_.get(), &QrCodeController::urlChanged, this, guarded([this] { update(); }));
  connect(controller_.get(), &QrCodeController::expiredChanged, this, guarded([this] { update(); }));
  connect(controller_.get(), &QrCodeController::confirmedChanged, this, guarded([this] {
            // Signed in from the phone: back to the choice page of the sign-in tab.
            Navigator* nav = Navigator::of(this);
            // Pops only while this page is on top, so a confirmation that arrives after another
            // page was pushed leaves the stack alone.
            if (nav != nullptr && nav->currentPage() == this) nav->pop();
          }));
  retranslate();
  update();
  // Labels come first, then the card gets its veiled, spinning state for the still-empty url, and
  // only then is the first fetch requested.
  controller_->getData();
}

QrcodePage::~QrcodePage() {
  // Leaving the registry ends the controller's poll.
  ControllerRegistry::close(controller_.get());
  // onClose runs after the registry entry is gone; controller_ still holds the object, so the call
  // reaches a live controller.
  controller_->onClose();
}

void QrcodePage::update() {
  const QString& url = controller_->url();
  // An empty url gives a veiled, spinning card with no refresh button. The error marker or an
  // expired code gives a veiled card without the spinner, with refresh shown. Any other url gives
  // the plain code.
  const bool failed = url == QrCodeController::kErrorMarker || controller_->expired();
  card_->setContent(url, url.isEmpty() || failed, url.isEmpty());
  refresh_->setVisible(failed);
}

void QrcodePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The base handler runs first. The poll resumes on every show, including the first one after
  // construction.
  controller_->resume();
}

void QrcodePage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  controller_->pause();
}

void QrcodePage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void QrcodePage::retranslate() {
  const S s = S::of();
  login::setLabel(title_, s.scanToLogIn());
  setAccessibleName(s.scanToLogIn());
  login::setLabel(refresh_, s.refresh());
  const QString green = Colors::qcolor(Colors::green).name();
  // Each translated part is HTML-escaped before it is joined into the rich-text label, so markup
  // in a translation shows as text. The app name sits in a span coloured with the spinner's green.
  hint_->setText(s.open().toHtmlEscaped() + QLatin1Char(' ') +
                 QStringLiteral("<span style=\"color:%1\">").arg(green) + s.veltraApp().toHtmlEscaped() +
                 QStringLiteral("</span> ") + s.scanQrCodeToLogIn().toHtmlEscaped());
  // The accessible name is the same sentence without markup.
  hint_->setAccessibleName(s.open() + QLatin1Char(' ') + s.veltraApp() + QLatin1Char(' ') +
                           s.scanQrCodeToLogIn());
}

}  // namespace veltra
