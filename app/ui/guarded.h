#pragma once

// Runs a slot's body so that nothing escapes into Qt's event loop: an exception is logged as
// the guarded zone does ("Unhandled exception: " and its text) and dropped.

#include <exception>
#include <functional>
#include <type_traits>

#include "common/app_logger.h"
#include "utils/error_text.h"

namespace veltra {

template <typename F>
void guardedCall(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    try {
      AppLogger::error(QStringLiteral("Unhandled exception: ") + describeException(std::current_exception()));
    } catch (...) {
    }
  }
}

// Wraps a callable for connect(): the same guard around every call. Signal arguments the body
// does not take are dropped, as connect() does for plain functors.
template <typename F>
auto guarded(F body) {
  // The choice stays outside the inner lambda: clang 14 does not discard a branch there.
  return [body = std::move(body)](auto&&... args) mutable {
    if constexpr (std::is_invocable_v<F&, decltype(args)...>) {
      guardedCall([&] { body(std::forward<decltype(args)>(args)...); });
    } else {
      guardedCall([&] { body(); });
    }
  };
}

}  // namespace veltra
