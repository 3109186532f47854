/*
 * Builds the premium offer: a 300 px fixed-width widget with a white card (image, message, upgrade
 * button) above a round close button. open() puts a new instance on the current DialogHost with
 * the default options, so Esc closes it too. Both buttons end the dialog by finding the enclosing
 * DialogRoute. retranslate() sets the texts at construction and again on each language change.
 */
#include "ui/dialog/premium_dialog.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "generated/l10n.h"
#include "ui/dialog/dialog_host.h"
#include "ui/guarded.h"
#include "ui/widget/tinted_icon.h"
#include "ui/style/colors.h"
#include "ui/style/my_text_style.h"
#include "ui/widgets/cycle_button.h"
#include "ui/style/focus_ring.h"

namespace veltra {

PremiumDialog::PremiumDialog(std::function<void()> onUpgrade, QWidget* parent)
    : QWidget(parent), onUpgrade_(std::move(onUpgrade)) {
  setObjectName(QStringLiteral("premiumDialog"));
  setAccessibleName(QStringLiteral("premium"));
  // With a fixed width, DialogRoute::place() takes exactly 300 px.
  setFixedWidth(300);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);

  auto* card = new QWidget(this);
  card->setObjectName(QStringLiteral("premiumCard"));
  card->setAttribute(Qt::WA_StyledBackground, true);
  card->setStyleSheet(QStringLiteral("QWidget#premiumCard { background: %1; border-radius: 16px; }")
                          .arg(Colors::css(Colors::white)));
  auto* inner = new QVBoxLayout(card);
  inner->setContentsMargins(20, 20, 20, 20);
  inner->setSpacing(14);
  auto* image = new QLabel(card);
  image->setObjectName(QStringLiteral("premiumImage"));
  image->setFixedSize(160, 110);
  // Rendered at the label's fixed 160×110 size for this widget's device pixel ratio.
  image->setPixmap(
      renderSvg(QStringLiteral(":/assets/images/img_growup@2x.svg"), QSize(160, 110), devicePixelRatioF()));
  inner->addWidget(image, 0, Qt::AlignHCenter);
  message_ = new QLabel(card);
  message_->setObjectName(QStringLiteral("premiumMessage"));
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignCenter);
  MyTextStyle::regular(Colors::textDark, 14).apply(message_);
  inner->addWidget(message_);
  // The text stays empty until retranslate(). An empty onUpgrade_ (the default) is skipped, and
  // close() runs only after the callback returns.
  upgrade_ = buildCycleBtn(QString(), guarded([this] {
                             // The request runs on; the dialog closes at once.
                             if (onUpgrade_) onUpgrade_();
                             close();
                           }),
                           std::nullopt, card);
  upgrade_->setObjectName(QStringLiteral("upgradeButton"));
  inner->addWidget(upgrade_);
  column->addWidget(card);

  close_ = new QPushButton(this);
  close_->setObjectName(QStringLiteral("premiumClose"));
  close_->setAccessibleName(QStringLiteral("close"));
  close_->setCursor(Qt::PointingHandCursor);
  close_->setFixedSize(36, 36);
  close_->setIcon(QIcon(QStringLiteral(":/assets/images/close.svg")));
  close_->setIconSize(QSize(32, 32));
  close_->setFlat(true);
  close_->setStyleSheet(
      QStringLiteral("QPushButton { border: none; background: transparent; border-radius: 18px; }"
                     "QPushButton:focus { background: %1; }")
          .arg(Colors::css(Colors::closeOnScrimFocus)) +
      focus_ring::noBox());
  // guarded wraps the slot as for the upgrade button.
  connect(close_, &QPushButton::clicked, this, guarded([this] { close(); }));
  column->addWidget(close_, 0, Qt::AlignHCenter);
  retranslate();
}

DialogRoute* PremiumDialog::open(std::function<void()> onUpgrade) {
  DialogHost* host = DialogHost::instance();
  if (host == nullptr) return nullptr;
  // The host reparents the dialog into a new route and takes charge of it.
  return host->open(new PremiumDialog(std::move(onUpgrade)), DialogOptions{});
}

// Walks up the parents to the first DialogRoute, the one DialogHost::open() put this into. Outside
// a host nothing happens, and a second call finds the route already closed, so close() does
// nothing.
void PremiumDialog::close() {
  for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto* route = qobject_cast<DialogRoute*>(w)) {
      route->close();
      return;
    }
  }
}

void PremiumDialog::retranslate() {
  const S s = S::of();
  message_->setText(s.toConnectToThisNetworkYouNeedToUpgradeTo());
  upgrade_->setText(s.upgradeToThePremium());
  upgrade_->setAccessibleName(s.upgradeToThePremium());
}

void PremiumDialog::changeEvent(QEvent* event) {
  // Every text is set again, then the base class handles the event as well.
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

}  // namespace veltra
