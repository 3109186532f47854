/*
 * Runs the forms' local field checks and returns the first refusal as translated toast text, or
 * nothing when the input may be sent.
 */
#include "ui/pages/login/sign_form.h"

#include "generated/l10n.h"

#include <algorithm>

namespace veltra::login {

namespace {

bool hasControlCharacter(const QString& text) {
  // QChar::Other_Control is the Unicode Cc category; one such code unit anywhere refuses the whole
  // text.
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

}  // namespace

std::optional<QString> fieldRefusal(const QString& email, const QString& password) {
  if (email.size() > kMaxEmail) return S::of().emailAddressIsTooLong();
  if (hasControlCharacter(email)) return S::of().emailAddressContainsCharactersThatCannotBeUsed();
  if (password.size() > kMaxPassword) return S::of().passwordIsTooLong();
  if (hasControlCharacter(password)) return S::of().passwordContainsCharactersThatCannotBeUsed();
  return std::nullopt;
}

std::optional<QString> signFormRefusal(bool loginMode, const QString& email, const QString& password,
                                       const QString& confirm) {
  if (!loginMode && confirm != password) return S::of().passwordAndConfirmationPasswordDoNotMatch();
  // The minimum applies in both modes and is checked before fieldRefusal. A short password is
  // therefore reported even when the e-mail is also too long.
  if (password.size() < 8) return S::of().passwordMustBeAtLeast8Characters();
  return fieldRefusal(email, password);
}

}  // namespace veltra::login
