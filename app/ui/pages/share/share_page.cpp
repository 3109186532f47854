/*
 * Builds the refer-friends page in a vertical scroll area: banner, intro, QR code, share button,
 * two counters, the invitation code with a copy button, a friend's-code box with submit, and the
 * invitation link with copy. Texts are set in retranslate on each language change. Account data
 * comes from the ShareController in refreshAccount, which runs at construction, in the deferred
 * initData and on each UserController change. The QR image is redrawn at the screen's pixel ratio,
 * and the link is elided to its label's width on every resize.
 */
#include "ui/pages/share/share_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "controller/controller_registry.h"
#include "controller/share_controller.h"
#include "controller/user_controller.h"
#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/pages/setting/setting_items.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"
#include "ui/widgets/cycle_button.h"

namespace veltra {

namespace {

// Logical side of the QR label. refreshQr scales the image by the device pixel ratio.
constexpr int kQrPixels = 170;

// Plain text format keeps account strings such as the code and the link from being read as rich
// text.
QLabel* label(QWidget* parent, const QString& name, const TextStyle& style, bool wrap = false) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  style.apply(l);
  return l;
}

// Returns a box with a large green figure over a wrapped caption and hands both labels back
// through the references. The name "referred" gives children "referredValue" and
// "referredCaption".
QWidget* counter(QWidget* parent, QLabel*& figure, QLabel*& caption, const QString& name) {
  auto* box = new QWidget(parent);
  box->setObjectName(name);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  figure =
      label(box, name + QStringLiteral("Value"), MyTextStyle::semiBold(Colors::green, DesignScale::font(44)));
  figure->setAlignment(Qt::AlignCenter);
  caption = label(box, name + QStringLiteral("Caption"),
                  MyTextStyle::regular(Colors::textGrey, DesignScale::font(24)), true);
  caption->setAlignment(Qt::AlignCenter);
  column->addWidget(figure);
  column->addWidget(caption);
  return box;
}

// Style for the friend's-code field: %1 is the border colour and %2 the background.
QString boxStyle() {
  return QStringLiteral(
             "QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 6px; font-size: 13px;"
             " background: %2; }")
      .arg(Colors::css(Colors::lightGrey), Colors::css(Colors::white));
}

}  // namespace

SharePage::SharePage(QWidget* parent)
    : QWidget(parent), controller_(&ControllerRegistry::find<ShareController>()) {
  setObjectName(QStringLiteral("sharePage"));
  setAccessibleName(QStringLiteral("Refer Friends & Earn"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("shareScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* body = new QWidget(scroll_);
  body->setObjectName(QStringLiteral("shareBody"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 16, 20, 20);
  column->setSpacing(12);

  // The band: picture, text, QR code, share button, counters.
  banner_ = new QLabel(body);
  banner_->setObjectName(QStringLiteral("shareBanner"));
  banner_->setAccessibleName(QStringLiteral("Refer friends"));
  banner_->setAlignment(Qt::AlignCenter);
  banner_->setPixmap(settingImage(QStringLiteral("img_share@2x.png"), QSize(180, 90), banner_));
  column->addWidget(banner_);
  intro_ = label(body, QStringLiteral("shareIntro"),
                 MyTextStyle::regular(Colors::textDark, DesignScale::font(26)), true);
  intro_->setAlignment(Qt::AlignCenter);
  column->addWidget(intro_);
  qr_ = new QLabel(body);
  qr_->setObjectName(QStringLiteral("qrView"));
  // The label is fixed at kQrPixels square. refreshQr gives the pixmap the same logical size, so a
  // redraw never shifts the layout.
  qr_->setFixedSize(kQrPixels, kQrPixels);
  qr_->setStyleSheet(QStringLiteral("background: %1;").arg(Colors::css(Colors::white)));
  column->addWidget(qr_, 0, Qt::AlignHCenter);
  // The button texts start empty; retranslate, called at the end of the constructor, fills them.
  shareButton_ = buildCycleBtn(
      QString(), [this] { shareCode2(); }, std::nullopt, body);
  shareButton_->setObjectName(QStringLiteral("shareQrButton"));
  column->addWidget(shareButton_, 0, Qt::AlignHCenter);
  auto* counters = new QWidget(body);
  counters->setObjectName(QStringLiteral("counters"));
  auto* halves = new QHBoxLayout(counters);
  halves->setContentsMargins(0, 4, 0, 4);
  // Both halves have stretch 1, so they split the width evenly around the one-pixel line.
  halves->addWidget(counter(counters, agentNum_, agentCaption_, QStringLiteral("referred")), 1);
  auto* line = new QFrame(counters);
  line->setObjectName(QStringLiteral("counterDivider"));
  line->setFixedWidth(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(Colors::css(Colors::lightGrey)));
  halves->addWidget(line);
  halves->addWidget(counter(counters, earn_, earnCaption_, QStringLiteral("bonus")), 1);
  column->addWidget(counters);

  // The code row.
  auto* codeRow = new QWidget(body);
  codeRow->setObjectName(QStringLiteral("codeRow"));
  auto* codeLine = new QHBoxLayout(codeRow);
  codeLine->setContentsMargins(0, 0, 0, 0);
  // This label mixes a translated prefix with the account code, so both retranslate and
  // refreshAccount set it.
  codeLine_ = label(codeRow, QStringLiteral("invitationCode"),
                    MyTextStyle::medium(Colors::textDark, DesignScale::font(28)));
  copyCode_ = new QToolButton(codeRow);
  copyCode_->setObjectName(QStringLiteral("copyCodeButton"));
  copyCode_->setAutoRaise(true);
  copyCode_->setCursor(Qt::PointingHandCursor);
  copyCode_->setIcon(QIcon(settingImage(QStringLiteral("icon_copy@2x.png"), QSize(18, 18), copyCode_)));
  copyCode_->setIconSize(QSize(18, 18));
  connect(copyCode_, &QToolButton::clicked, this, guarded([this] { controller_->copyCode(); }));
  codeLine->addWidget(codeLine_);
  codeLine->addWidget(copyCode_);
  codeLine->addStretch(1);
  column->addWidget(codeRow);

  // The friend's-code box.
  auto* friendRow = new QWidget(body);
  friendRow->setObjectName(QStringLiteral("friendCodeRow"));
  auto* friendLine = new QHBoxLayout(friendRow);
  friendLine->setContentsMargins(0, 0, 0, 0);
  codeField_ = new QLineEdit(friendRow);
  codeField_->setObjectName(QStringLiteral("friendCodeField"));
  // ImhDigitsOnly is only a hint to input methods. The field has no validator, so any text of up
  // to 64 characters can be submitted.
  codeField_->setInputMethodHints(Qt::ImhDigitsOnly);
  codeField_->setMaxLength(64);
  codeField_->setStyleSheet(boxStyle());
  submit_ = buildCycleBtn(
      QString(), [this] { auto sent = controller_->enterCode(codeField_->text()); }, std::nullopt, friendRow);
  submit_->setObjectName(QStringLiteral("submitButton"));
  friendLine->addWidget(codeField_, 1);
  friendLine->addWidget(submit_);
  column->addWidget(friendRow);

  // The link header and box.
  linkHeader_ =
      label(body, QStringLiteral("linkHeader"), MyTextStyle::medium(Colors::textDark, DesignScale::font(28)));
  column->addWidget(linkHeader_);
  auto* linkRow = new QWidget(body);
  linkRow->setObjectName(QStringLiteral("linkRow"));
  auto* linkLine = new QHBoxLayout(linkRow);
  linkLine->setContentsMargins(0, 0, 0, 0);
  link_ = label(linkRow, QStringLiteral("invitationLink"),
                MyTextStyle::regular(Colors::textGrey, DesignScale::font(26)));
  // The Ignored width lets the label shrink below its text's width; elideLink then fits the text
  // to the width it gets.
  link_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Links read left to right in every language.
  link_->setLayoutDirection(Qt::LeftToRight);
  copyLink_ = buildCycleBtn(
      QString(), [this] { controller_->copyLink(); }, std::nullopt, linkRow);
  copyLink_->setObjectName(QStringLiteral("copyLinkButton"));
  linkLine->addWidget(link_, 1);
  linkLine->addWidget(copyLink_);
  column->addWidget(linkRow);
  column->addStretch(1);

  scroll_->setWidget(body);
  outer->addWidget(scroll_);

  // The band, the code row and the link follow every account refresh.
  if (UserController* user = registeredController<UserController>()) {
    connect(user, &UserController::changed, this, guarded([this] { refreshAccount(); }));
  }
  // Texts and account data are both filled before the first show.
  retranslate();
  refreshAccount();
  // A zero-delay single shot runs initData from the event loop after the constructor has returned.
  QTimer::singleShot(0, this, guarded([this] { initData(); }));
}

SharePage::~SharePage() = default;

void SharePage::initData() {
  // After the plain QR picture is written at the scaled width of 150, the account view is read
  // again.
  controller_->writePlainQrPicture(DesignScale::wi(150));
  refreshAccount();
}

// Passes the top-level window's current size to the controller's QR share.
void SharePage::shareCode2() { auto shared = controller_->shareQrCode(window()->size()); }

void SharePage::refreshQr() {
  // Drawn at the screen's own pixels, so a device pixel ratio of 2 shows a sharp code.
  qrRatio_ = devicePixelRatioF();
  const int pixels = qRound(kQrPixels * qrRatio_);
  QPixmap pixmap = QPixmap::fromImage(controller_->styledQr(pixels));
  // The ratio is recomputed from the rounded pixel count so the logical size stays exactly
  // kQrPixels. At 1.25, qRound(212.5) gives 213 and 213/170 ≈ 1.253, which still gives 170 logical
  // pixels.
  pixmap.setDevicePixelRatio(static_cast<qreal>(pixels) / kQrPixels);
  qr_->setPixmap(pixmap);
}

void SharePage::refreshAccount() {
  // The QR code is redrawn on every account refresh, since it is built from the current account
  // data.
  refreshQr();
  qr_->setAccessibleName(QStringLiteral("QR code: ") + controller_->invitationLink());
  agentNum_->setText(QString::number(controller_->agentNum()));
  earn_->setText(ShareController::formatEarn(controller_->earn()));
  codeLine_->setText(S::of().myInvitationCode() + QLatin1Char(' ') + controller_->invitationCode());
  // The full link is kept apart because the label may show only an elided part of it.
  fullLink_ = controller_->invitationLink();
  elideLink();
}

void SharePage::retranslate() {
  // One S is taken for all the texts, so they all come from the same language.
  const S s = S::of();
  intro_->setText(s.afterYourFriend());
  shareButton_->setText(s.shareQrcode());
  shareButton_->setAccessibleName(s.shareQrcode());
  agentCaption_->setText(s.successfullyReferred());
  earnCaption_->setText(s.bonusObtained());
  codeField_->setPlaceholderText(s.pleaseInput());
  codeField_->setAccessibleName(s.pleaseInput());
  submit_->setText(s.submit());
  submit_->setAccessibleName(s.submit());
  linkHeader_->setText(s.myInvitationLink());
  copyLink_->setText(s.copy());
  copyLink_->setAccessibleName(s.copy());
  copyCode_->setAccessibleName(s.copy() + QLatin1Char(' ') + s.myInvitationCode());
  // Re-sets the same line as refreshAccount, so the prefix follows the language without waiting
  // for an account change.
  codeLine_->setText(s.myInvitationCode() + QLatin1Char(' ') + controller_->invitationCode());
}

void SharePage::elideLink() {
  // The link is elided to the label's width, but never below 40 pixels, so a label not yet laid
  // out (width 0) still shows the start of the link.
  link_->setText(link_->fontMetrics().elidedText(fullLink_, Qt::ElideRight, std::max(40, link_->width())));
  // The accessible name and tooltip keep the whole link, since the visible text may be cut.
  link_->setAccessibleName(fullLink_);
  link_->setToolTip(fullLink_);
}

void SharePage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    guardedCall([this] { retranslate(); });
  }
}

void SharePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The window may show on a screen of another pixel ratio than the one it was built for.
  guardedCall([this] {
    // The ratio is compared exactly, so the QR code is redrawn only when the value has changed.
    if (devicePixelRatioF() != qrRatio_) refreshQr();
  });
}

void SharePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Each resize fits the link again to the label's current width.
  guardedCall([this] { elideLink(); });
}

}  // namespace veltra
