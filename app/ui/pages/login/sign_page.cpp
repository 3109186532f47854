/*
 * Builds the e-mail form inside a scaffold and switches it in place between sign-in and
 * registration through loginMode_. setLoginMode stores the mode, applyMode shows or hides the
 * confirm field and the recovery link, and retranslate relabels the controls for that mode. submit
 * checks the texts with signFormRefusal and shows a toast on refusal. Otherwise it hands the three
 * texts and the mode to the installed login action, if there is one. A finished recovery and the
 * form-cleared action both write back into the fields.
 */
#include "ui/pages/login/sign_page.h"

#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/pages/login/forgot_page.h"
#include "ui/pages/login/login_actions.h"
#include "ui/pages/login/login_widgets.h"
#include "ui/pages/login/sign_form.h"
#include "ui/style/colors.h"
#include "ui/widgets/cycle_button.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/toast_host.h"

#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace veltra {

SignPage::SignPage(const QVariantMap& args, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("signPage"));
  // The route's argument decides the form once; afterwards only the mode link does.
  loginMode_ = args.value(QStringLiteral("type")).toString() != QLatin1String("reg");

  login::FormScaffold form = login::buildFormScaffold(this, 20);
  QFrame* panel = form.panel;
  QVBoxLayout* column = form.column;

  email_ = login::buildField(QStringLiteral("emailField"), false, panel);
  password_ = login::buildField(QStringLiteral("passwordField"), true, panel);
  confirm_ = login::buildField(QStringLiteral("confirmField"), true, panel);
  forgot_ = login::buildLink(QStringLiteral("forgotLink"), panel, false);
  main_ = buildCycleBtn(
      QString(), [this] { submit(); }, std::nullopt, panel);
  main_->setObjectName(QStringLiteral("submitButton"));
  modeLink_ = login::buildLink(QStringLiteral("modeLink"), panel);

  // Enter in any of the three fields runs the same submit as the main button.
  for (QLineEdit* f : {email_, password_, confirm_}) {
    f->setMinimumWidth(200);
    column->addWidget(f);
    connect(f, &QLineEdit::returnPressed, this, guarded([this] { submit(); }));
  }
  column->addWidget(forgot_, 0, Qt::AlignTrailing);
  column->addSpacing(6);
  column->addWidget(main_);
  column->addSpacing(10);
  column->addWidget(modeLink_, 0, Qt::AlignHCenter);
  form.finish();

  // The tab chain runs through the fields, the main button, then both links. Qt skips hidden
  // widgets in it, so the confirm field or the recovery link drops out in the mode that hides it.
  setTabOrder(email_, password_);
  setTabOrder(password_, confirm_);
  setTabOrder(confirm_, main_);
  setTabOrder(main_, forgot_);
  setTabOrder(forgot_, modeLink_);
  // The page opens with the cursor in the e-mail field, not on the back control.
  email_->setFocus();

  connect(forgot_, &QPushButton::clicked, this, guarded([this] {
            Navigator* nav = Navigator::of(this);
            if (nav == nullptr) return;
            nav->push(QStringLiteral("/forgot"));
            // After a recovery the old, wrong password must not wait here: the form takes the
            // recovered address and an empty password.
            if (auto* forgot = qobject_cast<ForgotPage*>(nav->currentPage())) {
              connect(forgot, &ForgotPage::recovered, this, guarded([this](const QString& email) {
                        password_->clear();
                        confirm_->clear();
                        // An empty recovered address keeps what is already typed.
                        if (!email.isEmpty()) email_->setText(email);
                        password_->setFocus();
                      }));
            }
          }));
  connect(modeLink_, &QPushButton::clicked, this, guarded([this] { setLoginMode(!loginMode_); }));
  // When a form-cleared action is installed, it is given this page and a callback that empties all
  // three fields.
  if (const auto& cleared = LoginActions::current().onFormCleared) {
    cleared(this, [this] {
      email_->clear();
      password_->clear();
      confirm_->clear();
    });
  }
  retranslate();
  // applyMode comes last, so the widget visibility matches the mode read from the route argument.
  applyMode();
}

void SignPage::setLoginMode(bool loginMode) {
  // applyMode and retranslate both read loginMode_, so it is stored first.
  loginMode_ = loginMode;
  applyMode();
  retranslate();
}

void SignPage::applyMode() {
  // Hidden, the confirm field keeps its text.
  confirm_->setVisible(!loginMode_);
  forgot_->setVisible(loginMode_);
}

void SignPage::submit() {
  // The confirm text is compared only in registration, so text left in the hidden confirm field
  // never blocks a sign-in.
  if (const auto refusal =
          login::signFormRefusal(loginMode_, email_->text(), password_->text(), confirm_->text())) {
    Toast::show(*refusal);
    return;
  }
  // The confirm text is passed in both modes. With no login action installed, a valid form does
  // nothing.
  if (const auto& signIn = LoginActions::current().loginUsername)
    signIn(email_->text(), password_->text(), confirm_->text(), loginMode_);
}

void SignPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void SignPage::retranslate() {
  const S s = S::of();
  setAccessibleName(loginMode_ ? s.signIn() : s.signUp());
  login::setLabel(email_, s.email());
  login::setLabel(password_, s.enterPassword());
  login::setLabel(confirm_, s.confirmPassword());
  login::setLabel(forgot_, s.forgotPassword());
  login::setLabel(main_, loginMode_ ? s.signIn() : s.signUp());
  login::setLabel(modeLink_, loginMode_ ? s.dontHaveAnAccountYetRegisterNow() : s.backToLogin());
}

}  // namespace veltra
