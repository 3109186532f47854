#include "ui/pages/login/login_actions.h"

#include "ui/ports/ports.h"
#include "ui/ports/web_view_window_qt.h"

#include <optional>

namespace veltra {

namespace {

std::optional<LoginActions>& slot() {
  static std::optional<LoginActions> actions;
  return actions;
}

std::shared_ptr<WebViewPort> applicationWebView() {
  if (Ports::has<WebViewPort>()) {
    // The registry keeps the port alive; this handle does not own it.
    return std::shared_ptr<WebViewPort>(&Ports::get<WebViewPort>(), [](WebViewPort*) {});
  }
  static const auto port = std::make_shared<QtWebViewPort>();
  return port;
}

}  // namespace

const LoginActions& LoginActions::current() {
  if (!slot()) slot() = application();
  return *slot();
}

void LoginActions::set(LoginActions actions) { slot() = std::move(actions); }

void LoginActions::reset() { slot().reset(); }

LoginActions LoginActions::application() {
  LoginActions a;
  a.webViewPort = &applicationWebView;
  return a;
}

}  // namespace veltra
