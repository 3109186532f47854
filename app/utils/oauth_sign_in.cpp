#include "utils/oauth_sign_in.h"

#include "common/app_settings.h"

#include <QRandomGenerator>
#include <QUrlQuery>

namespace veltra::oauth {

namespace {

QString joined(QString base, const QString& path) {
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + path;
}

QString percentEncoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

QUrl withQuery(const QString& address, const FormFields& fields) {
  QUrl url(address);
  QUrlQuery query;
  for (const auto& [name, value] : fields) query.addQueryItem(percentEncoded(name), percentEncoded(value));
  url.setQuery(query);
  return url;
}

}  // namespace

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

QString newState() {
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof(words));
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QUrl googleAuthorizationUrl(const OAuthConfig& config, const QString& state) {
  return withQuery(joined(config.googleAuthBase, QStringLiteral("/o/oauth2/v2/auth")),
                   {{QStringLiteral("response_type"), QStringLiteral("code")},
                    {QStringLiteral("client_id"), config.googleClientId},
                    {QStringLiteral("redirect_uri"), config.callbackAddress()},
                    {QStringLiteral("scope"), QStringLiteral("email")},
                    {QStringLiteral("state"), state}});
}

QUrl appleAuthorizationUrl(const OAuthConfig& config, const QString& state) {
  return withQuery(joined(config.appleAuthBase, QStringLiteral("/auth/authorize")),
                   {{QStringLiteral("response_type"), QStringLiteral("code id_token")},
                    {QStringLiteral("client_id"), config.appleServicesId},
                    {QStringLiteral("redirect_uri"), config.callbackAddress()},
                    {QStringLiteral("state"), state},
                    {QStringLiteral("response_mode"), QStringLiteral("fragment")}});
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
  queryText.replace(QLatin1Char('+'), QStringLiteral("%20"));
  const QUrlQuery query(queryText);
  for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
    if (!parameters.contains(name)) parameters.insert(name, value);
  }
  return parameters;
}

bool stateMatches(const QMap<QString, QString>& parameters, const QString& expectedState) {
  if (expectedState.isEmpty()) return false;
  const auto it = parameters.constFind(QStringLiteral("state"));
  return it != parameters.constEnd() && *it == expectedState;
}

FormFields googleTokenForm(const OAuthConfig& config, const QString& code) {
  return {{QStringLiteral("client_id"), config.googleClientId},
          {QStringLiteral("redirect_uri"), config.callbackAddress()},
          {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
          {QStringLiteral("code"), code},
          {QStringLiteral("client_secret"), config.googleClientSecret}};
}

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
  email.reserve(17);
  for (int i = 0; i < 10; ++i) email.append(QLatin1Char(static_cast<char>('a' + letter(random))));
  email.append(QStringLiteral("@Veltra"));
  return email;
}

QString generateRandomEmail() {
  static std::mt19937 random{std::random_device{}()};
  return randomEmail(random);
}

QString redactedUrl(const QString& url) {
  const QUrl parsed(url);
  if (!parsed.isValid()) return QStringLiteral("<invalid url>");
  return parsed.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

}  // namespace veltra::oauth
