/*
 * Runs at most one web sign-in attempt at a time in a web-view window and turns its redirect into
 * a call of the sign-in sink. start builds an Attempt with the settings, a fresh request binding
 * and a cleared data folder. It then opens the window and routes each URL request to onGoogleUrl
 * or onAppleUrl. A callback URL closes the window and is checked for state and nonce. Google's
 * code is exchanged for tokens in a coroutine, while Apple's code and ID token go straight to the
 * sink. The window's closed callback schedules finish, which drops attempt_ and clears the folder;
 * while attempt_ is set, another tap only raises the window.
 */
#include "ui/pages/login/web_sign_in.h"

#include "common/app_logger.h"
#include "common/error_text.h"
#include "common/operation.h"
#include "common/runtime_paths.h"
#include "utils/google_token_exchange.h"

#include <QDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <exception>

namespace veltra {

// One attempt's state, owned by attempt_ and held weakly by the window's callbacks. closing
// records that the window was told to close, so later callback redirects are ignored.
struct WebSignIn::Attempt {
  bool google = false;
  oauth::RequestBinding binding;
  QString callback;
  oauth::OAuthConfig config;
  QString folder;
  std::shared_ptr<WebViewPort> port;
  std::shared_ptr<WebViewWindow> window;
  bool closing = false;
};

namespace {

// Takes everything by value because it runs after the URL callback has returned. self and the
// guard on the exchange are checked after the await, since either may be gone by then.
QCoro::Task<> exchangeAndSignIn(QPointer<WebSignIn> self, oauth::GoogleTokenExchange* exchange,
                                oauth::OAuthConfig config, QString code, oauth::RequestBinding binding,
                                WebSignIn::SignInSink signIn, std::function<void()> failed) {
  try {
    const QPointer<oauth::GoogleTokenExchange> guard(exchange);
    auto tokens = co_await exchange->exchange(config, code, binding.codeVerifier);
    // If the sign-in object or the exchange is gone, nothing is reported.
    if (self.isNull() || guard.isNull()) co_return;
    if (!oauth::nonceMatches(tokens.idToken, binding.nonce)) {
      // An ID token from another sign-in (or none at all): it does not answer this request.
      AppLogger::logModuleError(LogModule::ui, QStringLiteral("google sign-in refused"),
                                QStringLiteral("the ID token does not carry the request's nonce"));
      failed();
      co_return;
    }
    const QString email = oauth::generateRandomEmail();
    // The sink gets the ID token and the access token in the account and password places of
    // SignInSink, then a generated e-mail and true for Google.
    signIn(tokens.idToken, tokens.accessToken, email, true);
  } catch (const std::exception&) {
    AppLogger::logModuleError(LogModule::ui, QStringLiteral("google token exchange failed"),
                              describeException(std::current_exception()));
    // Exceptions from the exchange are logged and passed to failed only while the WebSignIn still
    // lives.
    if (!self.isNull()) failed();
  } catch (...) {
    AppLogger::logModuleError(LogModule::ui, QStringLiteral("google token exchange failed"));
    if (!self.isNull()) failed();
  }
}

}  // namespace

WebSignIn::WebSignIn(Deps deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      exchange_(new oauth::GoogleTokenExchange(deps_.tokenTimeout, this)) {}

WebSignIn::~WebSignIn() {
  // The callbacks are cleared before close because self is not yet null inside this destructor.
  // Without that, closing here could call back into the half-destroyed object or schedule finish
  // on it.
  if (attempt_ && attempt_->window) {
    attempt_->closing = true;
    attempt_->window->setClosedCallback({});
    attempt_->window->setUrlRequestCallback({});
    attempt_->window->close();
  }
}

QString WebSignIn::defaultDataFolder() {
  return QDir(ClashCoreConst::appSupportPath()).filePath(QStringLiteral("webview"));
}

void WebSignIn::signInWithGoogle() { start(true); }
void WebSignIn::signInWithApple() { start(false); }

void WebSignIn::start(bool google) {
  // A tap while an attempt exists only brings its window forward.
  if (attempt_) {
    if (attempt_->window) attempt_->window->bringToFront();
    return;
  }
  try {
    auto port = deps_.port ? deps_.port() : nullptr;
    // A missing or unavailable port ends the tap silently, before any state is made.
    if (!port || !port->isAvailable()) return;

    auto attempt = std::make_shared<Attempt>();
    attempt->google = google;
    attempt->port = port;
    attempt->config = deps_.config();
    attempt->callback = attempt->config.callbackAddress();
    // Each attempt gets a fresh binding carrying the state, nonce and code verifier that the
    // redirect and tokens are later checked against.
    attempt->binding = oauth::RequestBinding::fresh();
    const QUrl url = google ? oauth::googleAuthorizationUrl(attempt->config, attempt->binding)
                            : oauth::appleAuthorizationUrl(attempt->config, attempt->binding);
    attempt->folder = deps_.dataFolder();
    // Whatever an earlier attempt left behind goes before a new window opens.
    port->clearAllData(attempt->folder);

    WebViewWindowConfig windowConfig;
    windowConfig.userDataFolder = attempt->folder;
    attempt->window = port->create(windowConfig);
    // A failed create becomes an exception, so the catch below dismisses the loading indicator and
    // logs it. attempt_ is not set yet, so there is nothing to finish.
    if (!attempt->window) throw std::runtime_error("no web-view window");

    // The callbacks hold the attempt weakly and this object by QPointer, so a window that outlives
    // either finds nothing to act on.
    const std::weak_ptr<Attempt> weak = attempt;
    const QPointer<WebSignIn> self(this);
    attempt->window->setUrlRequestCallback([self, weak](const QUrl& u) {
      const auto a = weak.lock();
      if (self.isNull() || !a) return true;
      try {
        // The return value decides whether the window loads the URL: true lets it, false stops it.
        return a->google ? self->onGoogleUrl(a, u) : self->onAppleUrl(a, u);
      } catch (const std::exception&) {
        AppLogger::logModuleError(LogModule::ui, QStringLiteral("sign-in redirect failed"),
                                  describeException(std::current_exception()));
        // An exception in either handler stops the navigation and is logged.
        return false;
      }
    });
    const QString prefix =
        google ? QStringLiteral("google webview message: ") : QStringLiteral("apple webview message: ");
    attempt->window->setWebMessageCallback(
        [prefix](const QString& message) { AppLogger::ui(prefix + message.left(2000), AppLogLevel::debug); });
    attempt->window->setClosedCallback([self, weak] {
      const auto a = weak.lock();
      if (self.isNull() || !a) return;
      // The window may still be inside its own call; let go of it afterwards.
      QTimer::singleShot(0, self.data(), [self, a] {
        if (!self.isNull()) self->finish(a);
      });
    });
    // attempt_ is set before open, so a redirect or close raised during open already finds the
    // attempt current, and the catch can clean up if open throws.
    attempt_ = attempt;
    attempt->window->open(url);
  } catch (const std::exception&) {
    if (deps_.dismissLoading) deps_.dismissLoading();
    AppLogger::logModuleError(LogModule::ui, QStringLiteral("sign err2"),
                              describeException(std::current_exception()));
    // attempt_ can only be set here when open threw. The window is closed, then finish drops the
    // attempt and clears its data.
    if (attempt_) {
      auto a = attempt_;
      a->closing = true;
      if (a->window) a->window->close();
      finish(a);
    }
  }
}

bool WebSignIn::onGoogleUrl(const std::shared_ptr<Attempt>& a, const QUrl& url) {
  const QString text = url.toString(QUrl::FullyEncoded);
  // The query and fragment hold the authorization code: never logged.
  AppLogger::ui(QStringLiteral("google webview url: ") + oauth::redactedUrl(text), AppLogLevel::debug);
  // Every URL that is not the callback goes to allowNavigation. The callback itself is never
  // loaded: each path below returns false.
  if (!oauth::googleCallbackMatches(text, a->callback)) return allowNavigation(a, url);
  // closing makes a second callback URL, arriving after the first closed the window, do nothing.
  if (a->closing) return false;
  a->closing = true;
  a->window->close();
  const auto params = oauth::callbackParameters(text, a->callback);
  if (!oauth::stateMatches(params, a->binding.state)) {
    AppLogger::logModuleError(LogModule::ui, QStringLiteral("google sign-in refused"),
                              QStringLiteral("the redirect's state does not match"));
    return false;
  }
  const QString code = params.value(QStringLiteral("code"));
  if (code.isEmpty()) {
    // The user refused consent (or the provider failed): there is nothing to exchange, and a
    // token request with an empty code would only end in the backend refusing empty tokens.
    AppLogger::logModuleError(LogModule::ui, QStringLiteral("google sign-in ended"),
                              QStringLiteral("the redirect carries no code"));
    return false;
  }
  const auto config = a->config;
  const auto binding = a->binding;
  const QPointer<WebSignIn> self(this);
  // The exchange starts from a 1 ms timer so that it begins after this callback has returned to
  // the window. Values are copied because the attempt may be finished by then.
  QTimer::singleShot(1, this, [self, config, code, binding] {
    if (self.isNull()) return;
    // A failed exchange emits tokenExchangeFailed.
    startDetached(exchangeAndSignIn(self, self->exchange_, config, code, binding, self->deps_.signIn,
                                    [self] { Q_EMIT self->tokenExchangeFailed(); }),
                  QStringLiteral("google sign-in failed"), {}, LogModule::ui);
  });
  return false;
}

bool WebSignIn::onAppleUrl(const std::shared_ptr<Attempt>& a, const QUrl& url) {
  const QString text = url.toString(QUrl::FullyEncoded);
  if (!oauth::appleCallbackMatches(text, a->callback)) return allowNavigation(a, url);
  if (a->closing) return false;
  a->closing = true;
  a->window->close();
  const auto params = oauth::callbackParameters(text, a->callback);
  if (!oauth::stateMatches(params, a->binding.state)) {
    AppLogger::logModuleError(LogModule::ui, QStringLiteral("apple sign-in refused"),
                              QStringLiteral("the redirect's state does not match"));
    return false;
  }
  const QString code = params.value(QStringLiteral("code"));
  const QString idToken = params.value(QStringLiteral("id_token"));
  // Apple's redirect carries the ID token itself, so its nonce is checked here, with no token
  // exchange.
  if (!oauth::nonceMatches(idToken, a->binding.nonce)) {
    AppLogger::logModuleError(LogModule::ui, QStringLiteral("apple sign-in refused"),
                              QStringLiteral("the ID token does not carry the request's nonce"));
    return false;
  }
  // The sink receives the code and the ID token, then a generated e-mail and false for Apple.
  if (deps_.signIn) deps_.signIn(code, idToken, oauth::generateRandomEmail(), false);
  return false;
}

bool WebSignIn::allowNavigation(const std::shared_ptr<Attempt>& a, const QUrl& url) {
  if (oauth::navigationAllowed(a->config, a->google, url)) return true;
  // Only the scheme and host: the rest of an address may hold anything.
  AppLogger::ui(QStringLiteral("sign-in window: refused ") + url.scheme() + QStringLiteral(" navigation") +
                    (url.host().isEmpty() ? QString() : QStringLiteral(" to ") + url.host()),
                AppLogLevel::warn);
  return false;
}

void WebSignIn::finish(const std::shared_ptr<Attempt>& a) {
  // Only the current attempt is finished, so a late or repeated close of an older one changes
  // nothing.
  if (attempt_ != a) return;
  attempt_.reset();
  // The window is released before its data folder is cleared.
  a->window.reset();
  try {
    // Cookies and storage of the provider's session are not kept past the sign-in.
    a->port->clearAllData(a->folder);
  } catch (const std::exception&) {
    AppLogger::logModuleError(LogModule::ui, QStringLiteral("web data not cleared"),
                              describeException(std::current_exception()));
  }
}

}  // namespace veltra
