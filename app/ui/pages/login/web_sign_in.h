#pragma once

// The two web sign-ins of the sign-in page: the provider's authorization page in a web-view
// window, the redirect to the service's web site caught inside that window, and what it yields
// handed to the account controller. One window at a time; a second tap brings it forward. The
// window stays on the provider's sign-in pages; a redirect counts only with the request's state
// and an ID token with its nonce, and Google's code only with this program's PKCE verifier.

#include "ui/ports/web_view_window.h"
#include "utils/oauth_sign_in.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace veltra {

namespace oauth {
class GoogleTokenExchange;
}

class WebSignIn : public QObject {
  Q_OBJECT

 public:
  // account, password, e-mail, true for Google.
  using SignInSink = std::function<void(const QString&, const QString&, const QString&, bool)>;

  struct Deps {
    std::function<std::shared_ptr<WebViewPort>()> port;  // the web-view port, asked at each tap
    SignInSink signIn;                                   // the account controller's web sign-in
    std::function<oauth::OAuthConfig()> config;          // the settings in effect
    std::function<QString()> dataFolder;                 // the web profile's folder
    std::function<void()> dismissLoading;                // removes every loading indicator
    std::chrono::milliseconds tokenTimeout{30000};
  };

  explicit WebSignIn(Deps deps, QObject* parent = nullptr);
  ~WebSignIn() override;

  void signInWithGoogle();
  void signInWithApple();

  // The window of the attempt under way, if any.
  bool windowOpen() const { return attempt_ != nullptr; }

  // The web profile's folder: "webview" in the application's data folder.
  static QString defaultDataFolder();

 Q_SIGNALS:
  // The Google token exchange ended without a sign-in (tests wait for it).
  void tokenExchangeFailed();

 private:
  struct Attempt;
  void start(bool google);
  bool onGoogleUrl(const std::shared_ptr<Attempt>& attempt, const QUrl& url);
  bool onAppleUrl(const std::shared_ptr<Attempt>& attempt, const QUrl& url);
  bool allowNavigation(const std::shared_ptr<Attempt>& attempt, const QUrl& url);
  void finish(const std::shared_ptr<Attempt>& attempt);

  Deps deps_;
  std::shared_ptr<Attempt> attempt_;
  oauth::GoogleTokenExchange* exchange_;
};

}  // namespace veltra
