#include "ui/pages/login/forgot_page.h"

#include "controller/controller_registry.h"
#include "controller/password_recovery_controller.h"
#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/pages/login/login_widgets.h"
#include "ui/pages/login/sign_form.h"
#include "ui/widgets/cycle_button.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/toast_host.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace veltra {

ForgotPage::ForgotPage(QWidget* parent, PasswordRecoveryController* controller)
    : QWidget(parent),
      controller_(controller != nullptr ? std::shared_ptr<PasswordRecoveryController>(controller)
                                        : ControllerRegistry::make<PasswordRecoveryController>()) {
  setObjectName(QStringLiteral("forgotPage"));

  login::FormScaffold form = login::buildFormScaffold(this, 24);
  QFrame* panel = form.panel;
  QVBoxLayout* column = form.column;

  email_ = login::buildField(QStringLiteral("emailField"), false, panel);
  email_->setMinimumWidth(200);
  column->addWidget(email_);
  // The e-mail field spans the column: its width is the code row's.
  email_->installEventFilter(this);

  auto* codeRow = new QHBoxLayout;
  codeRow_ = codeRow;
  codeRow->setSpacing(10);
  code_ = login::buildField(QStringLiteral("codeField"), false, panel, kMaxCode);
  codeButton_ = buildCycleBtn(
      QString(), [this] { controller_->sendCode(email_->text()); }, std::nullopt, panel);
  codeButton_->setObjectName(QStringLiteral("codeButton"));
  codeButton_->setFixedHeight(44);
  codeButton_->setMinimumWidth(96);
  codeRow->addWidget(code_, 1);
  codeRow->addWidget(codeButton_);
  column->addLayout(codeRow);

  password_ = login::buildField(QStringLiteral("passwordField"), true, panel);
  column->addWidget(password_);
  column->addSpacing(6);
  submit_ = buildCycleBtn(
      QString(), [this] { submit(); }, std::nullopt, panel);
  submit_->setObjectName(QStringLiteral("submitButton"));
  column->addWidget(submit_);
  form.finish();

  setTabOrder(email_, code_);
  setTabOrder(code_, codeButton_);
  setTabOrder(codeButton_, password_);
  setTabOrder(password_, submit_);
  // The page opens with the cursor in the e-mail field, not on the back control.
  email_->setFocus();
  for (QLineEdit* f : {email_, code_, password_}) {
    connect(f, &QLineEdit::returnPressed, this, guarded([this] { submit_->click(); }));
  }

  connect(controller_.get(), &PasswordRecoveryController::codeButtonChanged, this,
          guarded([this] { retranslate(); }));
  connect(controller_.get(), &PasswordRecoveryController::recovered, this, guarded([this] {
            Q_EMIT recovered(email_->text().trimmed());
            if (Navigator* nav = Navigator::of(this)) nav->pop();
          }));
  retranslate();
}

void ForgotPage::submit() {
  // The backend decides on the texts; only what it could not take as typed is refused here.
  if (const auto refusal = login::fieldRefusal(email_->text(), password_->text())) {
    Toast::show(*refusal);
    return;
  }
  controller_->updatePwd(email_->text(), password_->text(), code_->text());
}

bool ForgotPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == email_ && event->type() == QEvent::Resize) guardedCall([this] { placeCodeButton(); });
  return QWidget::eventFilter(watched, event);
}

void ForgotPage::placeCodeButton() {
  // The code field keeps room for its whole hint: where the row cannot give it that beside the
  // button (a long hint, the page beside the sidebar), the button goes under the field. Measured
  // with the button's "Send Code" label, so the countdown does not move it.
  const QFontMetrics metrics = codeButton_->fontMetrics();
  const int chrome = codeButton_->sizeHint().width() - metrics.horizontalAdvance(codeButton_->text());
  const int button =
      qMax(codeButton_->minimumWidth(), metrics.horizontalAdvance(S::of().sendCode()) + chrome);
  const bool fits = login::widthForHint(code_) + codeRow_->spacing() + button <= email_->width();
  codeRow_->setDirection(fits ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void ForgotPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void ForgotPage::retranslate() {
  const S s = S::of();
  setAccessibleName(s.forgotPassword());
  login::setLabel(email_, s.email());
  login::setLabel(code_, s.enterVerificationCode());
  login::setLabel(codeButton_, controller_->codeButtonText());
  login::setLabel(password_, s.enterPassword());
  login::setLabel(submit_, s.submit());
  placeCodeButton();
}

}  // namespace veltra
