/*
 * Builds the password form under an app bar whose back control pops the navigator, with three
 * masked fields and a Confirm button in a column. Confirm passes the three texts to check and
 * shows its verdict as a toast; nothing is sent anywhere. Texts and accessible names are set in
 * retranslate, at construction and again on each language change.
 */
#include "ui/pages/account/change_pwd_page.h"

#include "generated/l10n.h"
#include "ui/pages/account/account_styles.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/toast_host.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace veltra {

ChangePwdPage::ChangePwdPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("changePwdPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(accountui::appBar(this, &back_, &title_));
  connect(back_, &QPushButton::clicked, this, [this] {
    if (auto* nav = Navigator::of(this)) nav->pop();
  });
  auto* body = new QWidget(this);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(accountui::margin(), accountui::margin(), accountui::margin(),
                             accountui::margin());
  column->setSpacing(accountui::spacing());
  // Every field is masked, limited to 128 characters and given the shared field style; the name
  // becomes its object name.
  auto field = [body](const char* name) {
    auto* edit = new QLineEdit(body);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(128);
    accountui::styleField(edit);
    return edit;
  };
  old_ = field("changePwdOld");
  new_ = field("changePwdNew");
  again_ = field("changePwdAgain");
  column->addWidget(old_);
  column->addWidget(new_);
  column->addWidget(again_);
  confirm_ = accountui::button(body, QStringLiteral("changePwdConfirm"), accountui::Button::green);
  column->addWidget(confirm_);
  column->addStretch(1);
  // Stretch 1 gives the form all the height under the app bar.
  outer->addWidget(body, 1);
  connect(confirm_, &QPushButton::clicked, this, &ChangePwdPage::confirm);
  retranslate();
}

void ChangePwdPage::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void ChangePwdPage::retranslate() {
  const S s = S::of();
  title_->setText(s.changePassword());
  old_->setPlaceholderText(s.oldPassword());
  new_->setPlaceholderText(s.newPassword());
  // Both new-password fields share the same placeholder and accessible name.
  again_->setPlaceholderText(s.newPassword());
  confirm_->setText(s.confirm());
  title_->setAccessibleName(title_->text());
  old_->setAccessibleName(s.oldPassword());
  new_->setAccessibleName(s.newPassword());
  again_->setAccessibleName(s.newPassword());
  confirm_->setAccessibleName(confirm_->text());
}

// Checks run in order and the first failure wins: ("", "b", "b") asks to fill in the form, ("a",
// "b", "c") reports the mismatch, and ("a", "b", "b") gets the fixed not-available text.
QString ChangePwdPage::check(const QString& oldPassword, const QString& newPassword, const QString& again) {
  if (oldPassword.isEmpty() || newPassword.isEmpty() || again.isEmpty()) {
    // This message is fetched by key, with the English text passed alongside it.
    return S::text("pleaseFillInTheInformation", "Please fill in the information");
  }
  if (newPassword != again) return S::of().passwordAndConfirmationPasswordDoNotMatch();
  return QString::fromLatin1(kNotAvailable);
}

void ChangePwdPage::confirm() {
  // The verdict is shown for 4000 ms, whatever it is.
  Toast::show(check(old_->text(), new_->text(), again_->text()), std::chrono::milliseconds(4000));
}

}  // namespace veltra
