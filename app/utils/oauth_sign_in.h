#pragma once

// The parts of the Google and Apple web sign-ins that need no window: the authorization
// addresses, where the sign-in window may go, the match of each provider's redirect to the
// service's web site, reading the redirect's parameters, the state, PKCE and nonce checks, the
// token form and the placeholder e-mail.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <random>

namespace veltra {

struct AppSettings;

namespace oauth {

// The provider addresses and identities the sign-ins use, taken from the settings.
struct OAuthConfig {
  QString googleAuthBase;   // authorization origin, path "/o/oauth2/v2/auth"
  QString googleTokenBase;  // token origin, path "/oauth2/v4/token"
  QString googleClientId;
  QString googleClientSecret;
  QString appleAuthBase;  // authorization origin, path "/auth/authorize"
  QString appleServicesId;
  QString webSite;  // the service's web site; with "/loginCallback" it is the callback address

  static OAuthConfig fromSettings(const AppSettings& settings);
  // The service's web site followed by "/loginCallback".
  QString callbackAddress() const;
};

using FormFields = QList<QPair<QString, QString>>;

// A fresh value for the `state` and `nonce` parameters and the PKCE verifier: 32 bytes of the
// system's secure random source, base64url without padding (43 characters).
QString newState();

// RFC 7636, S256: the challenge is the base64url SHA-256 of the verifier.
QString pkceChallenge(const QString& verifier);

// What one sign-in binds its request to: `state` for the redirect, `nonce` for the ID token and,
// for Google, the PKCE verifier for the token request.
struct RequestBinding {
  QString state;
  QString nonce;
  QString codeVerifier;
  static RequestBinding fresh();
};

QUrl googleAuthorizationUrl(const OAuthConfig& config, const RequestBinding& binding);
QUrl appleAuthorizationUrl(const OAuthConfig& config, const RequestBinding& binding);
QUrl googleTokenUrl(const OAuthConfig& config);

// Where a sign-in window may go: the provider's authorization origin as configured, https pages
// of the provider's own sign-in hosts, the callback address and the empty page. Anything else
// (other sites, http, file:, mailto: and every other scheme) is refused.
bool navigationAllowed(const OAuthConfig& config, bool google, const QUrl& url);
// The provider's own hosts, besides the configured origin, that its sign-in pages move through.
QStringList providerHosts(bool google);

// Google's redirect: the URL begins with the callback address.
bool googleCallbackMatches(const QString& url, const QString& callbackAddress);
// Apple's redirect: the callback address followed by "#" appears anywhere in the URL.
bool appleCallbackMatches(const QString& url, const QString& callbackAddress);

// The redirect's parameters: every "<callback>#" becomes "<callback>?", so a fragment reads like
// a query, then the query parameters are decoded. A repeated name keeps its first value.
QMap<QString, QString> callbackParameters(const QString& url, const QString& callbackAddress);

// True only when the redirect carries a `state` equal to the kept one (and the kept one is set).
bool stateMatches(const QMap<QString, QString>& parameters, const QString& expectedState);

// The "nonce" claim of an ID token (a JWT: header, claims and signature, each base64url); none
// when the token is not of that form or has no text nonce. The signature is the backend's to check.
std::optional<QString> idTokenNonce(const QString& idToken);
// True only when the ID token carries the kept nonce (and the kept one is set).
bool nonceMatches(const QString& idToken, const QString& expectedNonce);

// The token request's fields in the order the provider gets them: client_id, redirect_uri,
// grant_type, code, client_secret, code_verifier.
FormFields googleTokenForm(const OAuthConfig& config, const QString& code, const QString& codeVerifier);
// application/x-www-form-urlencoded, fields in order.
QByteArray encodeForm(const FormFields& fields);

// Ten lower-case letters drawn uniformly, then "@Veltra".
QString randomEmail(std::mt19937& random);
QString generateRandomEmail();

// A URL for a log line: scheme, host, port and path only; query and fragment (which may hold
// codes and tokens) are left out.
QString redactedUrl(const QString& url);

}  // namespace oauth
}  // namespace veltra
