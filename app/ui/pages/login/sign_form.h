#pragma once

// The local checks of the sign-in and registration form, before anything is sent.

#include <QString>

#include <optional>

namespace veltra::login {

// The toast that refuses the form, or nothing when it may be sent: in registration a confirm
// text that is not exactly the password; then, in both modes, a password shorter than 8 UTF-16
// code units as typed.
std::optional<QString> signFormRefusal(bool loginMode, const QString& password, const QString& confirm);

}  // namespace veltra::login
