/*
 * Shows the free VIP time just granted in a white 340 px fixed-width card: a title row with a
 * close icon, an image, three centred labels, and a row with Close and Go Premium. open() puts it
 * on the current DialogHost with barrier taps and Esc both closing it. Every close path finds the
 * enclosing DialogRoute and closes it; Go Premium also asks a registered UserController to go to
 * recharge. retranslate() sets all texts and accessible names, including the formatted time, at
 * construction and on language change.
 */
#include "ui/dialog/reward_dialog.h"

#include "controller/controller_registry.h"
#include "controller/user_controller.h"
#include "generated/l10n.h"
#include "ui/dialog/dialog_host.h"
#include "ui/pages/account/account_styles.h"
#include "ui/style/colors.h"
#include "ui/widgets/cycle_button.h"
#include "ui/style/focus_ring.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace veltra {

RewardDialog::RewardDialog(std::int64_t grantedMs, QWidget* parent) : QWidget(parent), grantedMs_(grantedMs) {
  setObjectName(QStringLiteral("rewardDialog"));
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#rewardDialog { background: %1; border-radius: 16px; }")
                    .arg(Colors::css(Colors::white)));
  setFixedWidth(340);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 14, 20, 20);
  column->setSpacing(10);

  // Title and close icon share cell (0,0): the title is centred across the full row, and the icon
  // sits at its right over it.
  auto* titleRow = new QGridLayout();
  title_ = accountui::label(this, QStringLiteral("rewardTitle"), accountui::Text::emphasis);
  title_->setAlignment(Qt::AlignCenter);
  titleRow->addWidget(title_, 0, 0);
  closeIcon_ = new QPushButton(QStringLiteral("\u2715"), this);
  closeIcon_->setObjectName(QStringLiteral("rewardCloseIcon"));
  closeIcon_->setFlat(true);
  closeIcon_->setFixedSize(32, 32);
  closeIcon_->setCursor(Qt::PointingHandCursor);
  closeIcon_->setStyleSheet(
      QStringLiteral("QPushButton { border: none; color: %1; font-size: 16px; border-radius: 16px; }"
                     "QPushButton:focus { background: %2; }")
          .arg(Colors::css(Colors::textGrey), Colors::css(Colors::iconButtonHover)) +
      focus_ring::noBox());
  titleRow->addWidget(closeIcon_, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
  column->addLayout(titleRow);

  image_ = new QLabel(this);
  image_->setObjectName(QStringLiteral("rewardImage"));
  image_->setAlignment(Qt::AlignCenter);
  image_->setPixmap(accountui::icon(QStringLiteral("icon_vip_dialog.svg"), 110));
  column->addWidget(image_);

  congrats_ = accountui::label(this, QStringLiteral("rewardCongratulations"), accountui::Text::body);
  time_ = accountui::label(this, QStringLiteral("rewardTime"), accountui::Text::title);
  accountui::setColor(time_, Colors::qcolor(Colors::orange));
  activate_ = accountui::label(this, QStringLiteral("rewardActivate"), accountui::Text::grey);
  // The three labels are centred, wrap, and stack below the image in this order.
  for (QLabel* l : {congrats_, time_, activate_}) {
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    column->addWidget(l);
  }

  auto* buttons = new QHBoxLayout();
  // Its text is left empty for retranslate().
  closeButton_ = buildCycleBtn(
      QString(), [this] { close(); }, Colors::qcolor(Colors::buttonGrey), this);
  closeButton_->setObjectName(QStringLiteral("rewardClose"));
  premium_ = buildCycleBtn(
      QString(),
      [this] {
        // Closes first. has() is checked so that find() is never called while no UserController is
        // registered.
        close();
        if (ControllerRegistry::has<UserController>())
          ControllerRegistry::find<UserController>().toRecharge();
      },
      std::nullopt, this);
  premium_->setObjectName(QStringLiteral("rewardGoPremium"));
  // Stretches 1, 2, 1, 2, 1 give each button two shares of the space and equal gaps around them.
  buttons->addStretch(1);
  buttons->addWidget(closeButton_, 2);
  buttons->addStretch(1);
  buttons->addWidget(premium_, 2);
  buttons->addStretch(1);
  column->addSpacing(6);
  column->addLayout(buttons);
  connect(closeIcon_, &QPushButton::clicked, this, [this] { close(); });
  retranslate();
}

DialogRoute* RewardDialog::open(std::int64_t grantedMs) {
  DialogHost* host = DialogHost::instance();
  if (!host) return nullptr;
  // {true, false} matches the DialogOptions defaults.
  return host->open(new RewardDialog(grantedMs), DialogOptions{true, false});
}

// Stops at the nearest DialogRoute; without one, as when shown outside a host, nothing happens.
void RewardDialog::close() {
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (auto* route = qobject_cast<DialogRoute*>(w)) {
      route->close();
      return;
    }
  }
}

void RewardDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void RewardDialog::retranslate() {
  const S s = S::of();
  title_->setText(s.freeVip());
  congrats_->setText(s.congratulationsYouHaveReceivedFreeVipTimeToday());
  // UserController splits the milliseconds into a number and a unit, joined here with a space.
  const QString number = UserController::getFreeTime1(grantedMs_);
  const QString unit = UserController::getFreeTime2(grantedMs_);
  time_->setText(number + QLatin1Char(' ') + unit);
  activate_->setText(s.activatePremiumVipToEnjoyABetterServiceExperience());
  closeButton_->setText(s.close());
  premium_->setText(s.goPremium());
  closeIcon_->setAccessibleName(s.close());
  // Accessible names copy the new texts, so they follow every language change.
  for (QLabel* l : {title_, congrats_, time_, activate_}) l->setAccessibleName(l->text());
  closeButton_->setAccessibleName(closeButton_->text());
  premium_->setAccessibleName(premium_->text());
}

}  // namespace veltra
