/*
 * Builds the Google and Apple authorization addresses and checks what comes back, without any
 * window. RequestBinding::fresh() draws the state, nonce and PKCE verifier from the system's
 * secure random source, and the URL builders put them in the query, with the S256 challenge for
 * Google. navigationAllowed vets each page the sign-in window would load. The callback matchers
 * and callbackParameters read the redirect, and stateMatches and nonceMatches compare it with the
 * kept binding. googleTokenForm and encodeForm then build the token request body. The one piece of
 * static state kept here is the generator behind generateRandomEmail.
 */
#include "utils/oauth_sign_in.h"

#include "common/app_settings.h"

#include "veltra/bounded/bounded_json.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace veltra::oauth {

namespace {

QString joined(QString base, const QString& path) {
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + path;
}

// QUrl::toPercentEncoding leaves only unreserved characters bare, so an "&", "=" or "+" inside a
// name or value cannot split or change the query.
QString percentEncoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

QString base64Url(const QByteArray& bytes) {
  // Base64url without "=" padding: 32 bytes become 43 characters and 33 bytes of SHA-256 input
  // never appear, only its 32-byte digest.
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

int effectivePort(const QUrl& url) {
  return url.port(url.scheme() == QLatin1String("https")  ? 443
                  : url.scheme() == QLatin1String("http") ? 80
                                                          : -1);
}

// A non-empty host is required, so two host-less URLs, such as an empty configured base, never
// count as the same origin.
bool sameOrigin(const QUrl& a, const QUrl& b) {
  return !a.host().isEmpty() && a.scheme() == b.scheme() && a.host() == b.host() &&
         effectivePort(a) == effectivePort(b);
}

// Fields are added in the order given, and the URL's own query, if any, is replaced.
QUrl withQuery(const QString& address, const FormFields& fields) {
  QUrl url(address);
  QUrlQuery query;
  for (const auto& [name, value] : fields) query.addQueryItem(percentEncoded(name), percentEncoded(value));
  url.setQuery(query);
  return url;
}

}  // namespace

// Copies the seven settings this file uses; webSite is taken from the settings' serviceWebSite.
OAuthConfig OAuthConfig::fromSettings(const AppSettings& s) {
  OAuthConfig c;
  c.googleAuthBase = s.googleAuthBase;
  c.googleTokenBase = s.googleTokenBase;
  c.googleClientId = s.googleClientId;
  c.googleClientSecret = s.googleClientSecret;
  c.appleAuthBase = s.appleAuthBase;
  c.appleServicesId = s.appleServicesId;
  c.webSite = s.serviceWebSite;
  return c;
}

QString OAuthConfig::callbackAddress() const { return joined(webSite, QStringLiteral("/loginCallback")); }

// The eight words are used as their raw 32 bytes; their byte order does not matter because the
// result is only compared, never decoded.
QString newState() {
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  return base64Url(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)));
}

// toLatin1 loses nothing here because a verifier from newState is plain base64url ASCII.
QString pkceChallenge(const QString& verifier) {
  return base64Url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

// Each value is drawn separately, so the state sent openly in the URL tells nothing about the
// verifier, which only the token request carries.
RequestBinding RequestBinding::fresh() { return RequestBinding{newState(), newState(), newState()}; }

QUrl googleAuthorizationUrl(const OAuthConfig& config, const RequestBinding& binding) {
  // The client secret of a desktop program is no secret: PKCE binds the code to this program.
  return withQuery(joined(config.googleAuthBase, QStringLiteral("/o/oauth2/v2/auth")),
                   {{QStringLiteral("response_type"), QStringLiteral("code")},
                    {QStringLiteral("client_id"), config.googleClientId},
                    {QStringLiteral("redirect_uri"), config.callbackAddress()},
                    {QStringLiteral("scope"), QStringLiteral("email")},
                    {QStringLiteral("state"), binding.state},
                    {QStringLiteral("nonce"), binding.nonce},
                    {QStringLiteral("code_challenge"), pkceChallenge(binding.codeVerifier)},
                    {QStringLiteral("code_challenge_method"), QStringLiteral("S256")}});
}

// "code id_token" with the fragment response mode returns both after "#", which is why
// appleCallbackMatches looks for "<callback>#" and callbackParameters turns it into "?"; the
// binding's verifier is not used for Apple.
QUrl appleAuthorizationUrl(const OAuthConfig& config, const RequestBinding& binding) {
  return withQuery(joined(config.appleAuthBase, QStringLiteral("/auth/authorize")),
                   {{QStringLiteral("response_type"), QStringLiteral("code id_token")},
                    {QStringLiteral("client_id"), config.appleServicesId},
                    {QStringLiteral("redirect_uri"), config.callbackAddress()},
                    {QStringLiteral("state"), binding.state},
                    {QStringLiteral("response_mode"), QStringLiteral("fragment")},
                    {QStringLiteral("nonce"), binding.nonce}});
}

QStringList providerHosts(bool google) {
  // Google's sign-in sets its session on the YouTube host on the way; Apple's form is a frame
  // from idmsa.apple.com inside appleid.apple.com.
  return google ? QStringList{QStringLiteral("accounts.google.com"), QStringLiteral("accounts.youtube.com")}
                : QStringList{QStringLiteral("appleid.apple.com"), QStringLiteral("idmsa.apple.com")};
}

bool navigationAllowed(const OAuthConfig& config, bool google, const QUrl& url) {
  if (!url.isValid()) return false;
  // Of the about: pages only blank and srcdoc pass; any other about: path is refused.
  if (url.scheme() == QLatin1String("about")) {
    return url.path() == QLatin1String("blank") || url.path() == QLatin1String("srcdoc");
  }
  const QString callback = config.callbackAddress();
  // Both the text prefix and the parsed origin must agree; an empty web site skips this check
  // entirely, since the callback would then be just "/loginCallback".
  if (!config.webSite.isEmpty() && url.toString(QUrl::FullyEncoded).startsWith(callback) &&
      sameOrigin(url, QUrl(callback))) {
    return true;
  }
  // The configured origin as it stands (the settings allow plain http on loopback only).
  if (sameOrigin(url, QUrl(google ? config.googleAuthBase : config.appleAuthBase))) return true;
  // The last rule: https on port 443, no user info, and a host exactly equal to one in
  // providerHosts, so subdomains and look-alike hosts are refused.
  return url.scheme() == QLatin1String("https") && effectivePort(url) == 443 && url.userInfo().isEmpty() &&
         providerHosts(google).contains(url.host());
}

QUrl googleTokenUrl(const OAuthConfig& config) {
  return QUrl(joined(config.googleTokenBase, QStringLiteral("/oauth2/v4/token")));
}

bool googleCallbackMatches(const QString& url, const QString& callbackAddress) {
  return !callbackAddress.isEmpty() && url.startsWith(callbackAddress);
}

bool appleCallbackMatches(const QString& url, const QString& callbackAddress) {
  return !callbackAddress.isEmpty() && url.contains(callbackAddress + QLatin1Char('#'));
}

QMap<QString, QString> callbackParameters(const QString& url, const QString& callbackAddress) {
  QString text = url;
  if (!callbackAddress.isEmpty())
    text.replace(callbackAddress + QLatin1Char('#'), callbackAddress + QLatin1Char('?'));
  const QUrl parsed(text);
  QMap<QString, QString> parameters;
  // QUrlQuery leaves "+" alone; form-style redirects use it for a blank.
  QString queryText = parsed.query(QUrl::FullyEncoded);
  // Turning "+" into "%20" before decoding makes "a+b" read as "a b"; a real plus arrives as "%2B"
  // and stays a plus.
  queryText.replace(QLatin1Char('+'), QStringLiteral("%20"));
  const QUrlQuery query(queryText);
  for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
    // The first value wins, so a second "state=" appended later in the URL cannot replace the
    // first.
    if (!parameters.contains(name)) parameters.insert(name, value);
  }
  return parameters;
}

bool stateMatches(const QMap<QString, QString>& parameters, const QString& expectedState) {
  // A kept state that is empty never matches, so an unset binding cannot be satisfied by a
  // redirect with an empty "state=".
  if (expectedState.isEmpty()) return false;
  const auto it = parameters.constFind(QStringLiteral("state"));
  return it != parameters.constEnd() && *it == expectedState;
}

std::optional<QString> idTokenNonce(const QString& idToken) {
  const QStringList parts = idToken.split(QLatin1Char('.'));
  // Exactly three dot-separated parts, with a middle part that is non-empty and at most 65536
  // characters, are required before any decoding work is done.
  if (parts.size() != 3 || parts[1].isEmpty() || parts[1].size() > 64 * 1024) return std::nullopt;
  const auto claims = QByteArray::fromBase64Encoding(
      parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  // With AbortOnBase64DecodingErrors a malformed claims part makes the result false here instead
  // of being partly decoded.
  if (!claims) return std::nullopt;
  const QByteArray& text = claims.decoded;
  const std::optional<nlohmann::json> doc =
      bounded::parseJson(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("nonce");
  // A nonce that is absent or not a JSON string, for example a number, gives nothing rather than
  // being converted.
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get_ref<const std::string&>());
}

bool nonceMatches(const QString& idToken, const QString& expectedNonce) {
  // As with the state, an empty kept nonce fails at once, before the token is even parsed.
  if (expectedNonce.isEmpty()) return false;
  const auto nonce = idTokenNonce(idToken);
  return nonce && *nonce == expectedNonce;
}

// The code_verifier must be the one whose challenge went out in googleAuthorizationUrl, and
// redirect_uri must repeat that request's value exactly.
FormFields googleTokenForm(const OAuthConfig& config, const QString& code, const QString& codeVerifier) {
  return {{QStringLiteral("client_id"), config.googleClientId},
          {QStringLiteral("redirect_uri"), config.callbackAddress()},
          {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
          {QStringLiteral("code"), code},
          {QStringLiteral("client_secret"), config.googleClientSecret},
          {QStringLiteral("code_verifier"), codeVerifier}};
}

// Example: ("a", "x y") and ("b", "1&2") give "a=x%20y&b=1%262"; spaces become "%20", not "+".
QByteArray encodeForm(const FormFields& fields) {
  QByteArray out;
  for (const auto& [name, value] : fields) {
    if (!out.isEmpty()) out.append('&');
    out.append(QUrl::toPercentEncoding(name));
    out.append('=');
    out.append(QUrl::toPercentEncoding(value));
  }
  return out;
}

QString randomEmail(std::mt19937& random) {
  std::uniform_int_distribution<int> letter(0, 25);
  QString email;
  // 17 characters: 10 letters plus the 7 of "@Veltra".
  email.reserve(17);
  for (int i = 0; i < 10; ++i) email.append(QLatin1Char(static_cast<char>('a' + letter(random))));
  email.append(QStringLiteral("@Veltra"));
  return email;
}

QString generateRandomEmail() {
  // Seeded once, on the first call, from std::random_device; later calls continue the same
  // sequence.
  static std::mt19937 random{std::random_device{}()};
  return randomEmail(random);
}

QString redactedUrl(const QString& url) {
  const QUrl parsed(url);
  // An unparsable URL gives a fixed marker instead of its raw text, which could hold a code or
  // token.
  if (!parsed.isValid()) return QStringLiteral("<invalid url>");
  return parsed.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

}  // namespace veltra::oauth
