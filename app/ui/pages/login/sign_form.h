#pragma once

// The local checks of the sign-in, registration and recovery forms, before anything is sent.

#include <QString>

#include <optional>

namespace veltra::login {

// The longest e-mail and password the forms send, in UTF-16 code units. Longer input is refused
// with a toast, never cut short: a password cut short at registration could not be typed in
// full afterwards.
inline constexpr int kMaxEmail = 254;
inline constexpr int kMaxPassword = 128;

// The toast that refuses an e-mail or password over its bound or holding a control character
// (U+0000 to U+001F, U+007F to U+009F), e-mail first, in the interface's language; nothing when
// both may be sent.
std::optional<QString> fieldRefusal(const QString& email, const QString& password);

// The toast that refuses the form, or nothing when it may be sent: in registration a confirm
// text that is not exactly the password; then, in both modes, a password shorter than 8 UTF-16
// code units as typed; then fieldRefusal.
std::optional<QString> signFormRefusal(bool loginMode, const QString& email, const QString& password,
                                       const QString& confirm);

}  // namespace veltra::login
