#include "ui/pages/login/sign_form.h"

#include "generated/l10n.h"

namespace veltra::login {

std::optional<QString> signFormRefusal(bool loginMode, const QString& password, const QString& confirm) {
  if (!loginMode && confirm != password) return S::of().passwordAndConfirmationPasswordDoNotMatch();
  if (password.size() < 8) return S::of().passwordMustBeAtLeast8Characters();
  return std::nullopt;
}

}  // namespace veltra::login
