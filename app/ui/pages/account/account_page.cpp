/*
 * Builds the account page inside a scroll area, fills its fixed texts in retranslate and its
 * account values in refresh, and redoes both on a language change or the user controller's changed
 * signal. Buttons push "/deviceManage" or "/changePwd" on the enclosing navigator, ask the
 * controller to open recharge, or start a confirmation coroutine before deletion or sign-out.
 * Every use of the controller goes through controller(), which gives nullptr when the registry
 * holds no UserController, so the page still builds and shows default values without one.
 */
#include "ui/pages/account/account_page.h"

#include "common/app_logger.h"
#include "controller/controller_registry.h"
#include "controller/user_controller.h"
#include "generated/l10n.h"
#include "ui/dialog/dialog_host.h"
#include "ui/pages/account/account_styles.h"
#include "ui/style/colors.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/navigator.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace veltra {

AccountPage::AccountPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("accountPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("accountScroll"));
  // A resizable scroll widget follows the viewport's width, so the column fits the page instead of
  // keeping its own size hint.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* body = new QWidget(scroll);
  scroll->setWidget(body);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(accountui::margin(), accountui::margin(), accountui::margin(),
                             accountui::margin());
  column->setSpacing(accountui::spacing());

  title_ = accountui::label(body, QStringLiteral("accountTitle"), accountui::Text::title);
  column->addWidget(title_);

  auto* kindRow = new QHBoxLayout();
  vipIcon_ = new QLabel(body);
  vipIcon_->setObjectName(QStringLiteral("accountVipIcon"));
  vipIcon_->setPixmap(accountui::icon(QStringLiteral("icon_vip@2x.svg"), accountui::iconSize()));
  kindRow->addWidget(vipIcon_);
  kind_ = accountui::label(body, QStringLiteral("accountKind"), accountui::Text::emphasis);
  // Stretch factor 1 gives the kind label all the row's spare width, leaving the VIP icon at its
  // natural size.
  kindRow->addWidget(kind_, 1);
  column->addLayout(kindRow);

  number_ = accountui::label(body, QStringLiteral("accountNumber"), accountui::Text::body);
  // An ElidedLabel is made directly and then given the shared body look through prepareLabel,
  // since refresh fills it with setParts rather than setText.
  email_ = new ElidedLabel(body);
  accountui::prepareLabel(email_, QStringLiteral("accountEmail"), accountui::Text::body);
  expiry_ = accountui::label(body, QStringLiteral("accountExpiry"), accountui::Text::body);
  column->addWidget(number_);
  column->addWidget(email_);
  column->addWidget(expiry_);

  upgrade_ = accountui::button(body, QStringLiteral("accountUpgrade"), accountui::Button::yellow);
  column->addWidget(upgrade_);
  // The controller is looked up at click time, so a click with no registered UserController does
  // nothing.
  connect(upgrade_, &QPushButton::clicked, this, [this] {
    if (auto* c = controller()) c->toRecharge();
  });

  auto* divider = new QFrame(body);
  divider->setObjectName(QStringLiteral("accountDivider"));
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(Colors::css(Colors::cardBorder)));
  column->addWidget(divider);

  deviceTitle_ = accountui::label(body, QStringLiteral("accountDeviceTitle"), accountui::Text::emphasis);
  deviceCount_ = accountui::label(body, QStringLiteral("accountDeviceCount"), accountui::Text::body);
  note_ = accountui::label(body, QStringLiteral("accountDeviceNote"), accountui::Text::grey);
  note_->setWordWrap(true);
  column->addWidget(deviceTitle_);
  column->addWidget(deviceCount_);
  column->addWidget(note_);

  deviceManage_ = accountui::button(body, QStringLiteral("accountDeviceManage"), accountui::Button::outlined);
  changePwd_ = accountui::button(body, QStringLiteral("accountChangePassword"), accountui::Button::outlined);
  delete_ = accountui::button(body, QStringLiteral("accountDelete"), accountui::Button::outlinedGrey);
  exit_ = accountui::button(body, QStringLiteral("accountExitLogin"), accountui::Button::outlinedGrey);
  // The four buttons sit in this order under the device note; the stretch after them keeps the
  // column at the top when the page is taller than its content.
  for (QPushButton* b : {deviceManage_, changePwd_, delete_, exit_}) column->addWidget(b);
  column->addStretch(1);

  connect(deviceManage_, &QPushButton::clicked, this, [this] {
    // Navigator::of finds the navigator from this page; without one the click is ignored.
    if (auto* nav = Navigator::of(this)) nav->push(QStringLiteral("/deviceManage"));
  });
  connect(changePwd_, &QPushButton::clicked, this, [this] {
    if (auto* nav = Navigator::of(this)) nav->push(QStringLiteral("/changePwd"));
  });
  connect(delete_, &QPushButton::clicked, this, &AccountPage::confirmDelete);
  connect(exit_, &QPushButton::clicked, this, &AccountPage::confirmExit);

  // The connection exists only if a controller is registered when the page is built; one
  // registered later is not listened to, though controller() still finds it on the next refresh.
  if (auto* c = controller()) connect(c, &UserController::changed, this, &AccountPage::refresh);
  // retranslate ends by calling refresh, so this one call fills both the fixed texts and the
  // account values.
  retranslate();
}

UserController* AccountPage::controller() const {
  return ControllerRegistry::has<UserController>() ? &ControllerRegistry::find<UserController>() : nullptr;
}

void AccountPage::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void AccountPage::retranslate() {
  const S s = S::of();
  title_->setText(s.accountInformation());
  deviceTitle_->setText(s.device());
  note_->setText(s.multipleDeviceOnlineSimultaneously());
  upgrade_->setText(s.upgradeVip());
  deviceManage_->setText(s.deviceManage());
  changePwd_->setText(s.changePassword());
  delete_->setText(s.deleteAccount());
  exit_->setText(s.exitLogin());
  // The list is typed as QWidget* and each entry cast back to QLabel* to read its text for the
  // accessible name.
  for (QWidget* w : std::initializer_list<QWidget*>{title_, deviceTitle_, note_}) {
    w->setAccessibleName(static_cast<QLabel*>(w)->text());
  }
  for (QPushButton* b : {upgrade_, deviceManage_, changePwd_, delete_, exit_})
    b->setAccessibleName(b->text());
  // The account values carry translated captions such as the e-mail and expiry prefixes, so they
  // are rebuilt with the new language too.
  refresh();
}

void AccountPage::refresh() {
  const S s = S::of();
  UserController* c = controller();
  // With no controller, a default UserData and a device count of zero are shown.
  const UserData user = c ? c->userData() : UserData{};
  const std::size_t devices = c ? c->userSession().list.size() : 0;
  // Any level above 0 counts as premium: level 1 shows the premium text in green, level 0 the free
  // text in grey.
  const bool premium = user.level > 0;
  kind_->setText(premium ? s.premiumAccount() : s.freeAccount());
  accountui::setColor(kind_, Colors::qcolor(premium ? Colors::green : Colors::textGrey));
  // A missing user number shows as "ID: 0".
  number_->setText(QStringLiteral("ID: ") + QString::number(user.userNumber.value_or(0)));
  email_->setParts(s.email() + QStringLiteral(": "), QString::fromStdString(user.email.value_or("")));
  expiry_->setText(s.expireTime() + QStringLiteral(": ") + user.getExpireTime());
  deviceCount_->setText(s.totalDevice() + QStringLiteral(": ") + QString::number(devices));
  // Accessible names are reset after every refresh so they match the values just written.
  for (QLabel* l : {kind_, number_, expiry_, deviceCount_}) l->setAccessibleName(l->text());
}

void AccountPage::confirmDelete() {
  // The QPointer turns null if the page is destroyed while the dialog is open, which the coroutine
  // checks before acting.
  QPointer<AccountPage> self(this);
  // A captureless lambda coroutine, called at once; the page pointer is its parameter, so it lives
  // in the coroutine frame after confirmDelete returns.
  [](QPointer<AccountPage> page) -> QCoro::Task<> {
    try {
      const S s = S::of();
      const QString title = s.tips();
      const QString message = s.areYouSureYouWantToDeleteYourAccount();
      const QString okLabel = s.ok();
      const QString cancelLabel = s.cancel();
      auto alert = DialogHost::confirmAlert(title, message, okLabel, cancelLabel);
      // Suspends until the dialog gives its answer; anything but true, or a page that is gone by
      // then, ends without deleting.
      const bool ok = co_await std::move(alert);
      if (!ok || !page) co_return;
      if (auto* c = page->controller()) c->loginDelete();
    } catch (...) {
      AppLogger::error(QStringLiteral("delete confirmation failed"));
    }
  }(self);
}

// Same flow as confirmDelete, ending in logout on the controller.
void AccountPage::confirmExit() {
  QPointer<AccountPage> self(this);
  [](QPointer<AccountPage> page) -> QCoro::Task<> {
    try {
      const S s = S::of();
      const QString title = s.areYouSureYouWantToExitOut();
      // The question itself is the title, so the message is left empty.
      const QString message;
      const QString okLabel = s.ok();
      const QString cancelLabel = s.cancel();
      auto alert = DialogHost::confirmAlert(title, message, okLabel, cancelLabel);
      const bool ok = co_await std::move(alert);
      if (!ok || !page) co_return;
      if (auto* c = page->controller()) c->logout();
    } catch (...) {
      AppLogger::error(QStringLiteral("sign-out confirmation failed"));
    }
  }(self);
}

}  // namespace veltra
