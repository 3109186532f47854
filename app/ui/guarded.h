#pragma once

// Runs a slot's body so that nothing escapes into Qt's event loop: an exception is logged as
// the guarded zone does ("Unhandled exception: " and its text) and dropped.

#include <exception>
#include <functional>
#include <type_traits>

#include "common/app_logger.h"
#include "common/error_text.h"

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

namespace detail {
// The body with the signal's arguments when it takes them, else with none. A template of its
// own, so the form not taken is never compiled (clang checks a lambda's non-dependent calls).
template <typename F, typename... A>
void callWithWhatItTakes(F& body, A&&... args) {
  if constexpr (std::is_invocable_v<F&, A...>) {
    body(std::forward<A>(args)...);
  } else {
    body();
  }
}
}  // namespace detail

// Wraps a callable for connect(): the same guard around every call. Signal arguments the body
// does not take are dropped, as connect() does for plain functors.
template <typename F>
auto guarded(F body) {
  return [body = std::move(body)](auto&&... args) mutable {
    guardedCall([&] { detail::callWithWhatItTakes(body, std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace veltra
