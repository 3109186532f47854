/*
 * Tests the OAuth helpers for Google and Apple sign-in: authorization and token URLs built from an
 * OAuthConfig and a fresh RequestBinding, recognising and reading the redirect to the callback
 * address, checking the returned state, form-encoding the token request, placeholder e-mails, URL
 * redaction for logs, and loading the sign-in settings file. config() gives fixed endpoints whose
 * client secret holds &, = and +, so escaping shows up in the expected strings. The tests call
 * free functions and compare the results with literal values.
 */
#include "common/app_settings.h"
#include "utils/oauth_sign_in.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <map>

using namespace veltra;
using namespace veltra::oauth;

namespace {

// googleTokenBase ends in a slash while googleAuthBase does not; the token URL check shows the
// join yields a single slash either way.
OAuthConfig config() {
  OAuthConfig c;
  c.googleAuthBase = "https://accounts.example";
  c.googleTokenBase = "https://tokens.example/";
  c.googleClientId = "google-id.apps";
  c.googleClientSecret = "s3cret&=+";
  c.appleAuthBase = "https://apple.example";
  c.appleServicesId = "com.veltra.web";
  c.webSite = "https://www.veltra.example";
  return c;
}

// The site address plus "/loginCallback", used as redirect_uri by both providers and as the prefix
// the callback matchers look for.
const QString kCallback = "https://www.veltra.example/loginCallback";

// Fully decoded and in order, so the expected lists compare plain text and parameter order counts.
QList<QPair<QString, QString>> items(const QUrl& url) {
  return QUrlQuery(url).queryItems(QUrl::FullyDecoded);
}

}  // namespace

// Google's URL carries a PKCE challenge with method S256; Apple's asks for "code id_token"
// returned in the fragment and has no challenge. Both share one state and nonce from the binding.
TEST(OAuthUrls, GoogleAndAppleCarryTheirParametersInOrderWithAFreshState) {
  const RequestBinding binding = RequestBinding::fresh();
  const QString& state = binding.state;
  const QUrl google = googleAuthorizationUrl(config(), binding);
  EXPECT_EQ(google.toString(QUrl::RemoveQuery), "https://accounts.example/o/oauth2/v2/auth");
  const QList<QPair<QString, QString>> googleItems{{"response_type", "code"},
                                                   {"client_id", "google-id.apps"},
                                                   {"redirect_uri", kCallback},
                                                   {"scope", "email"},
                                                   {"state", state},
                                                   {"nonce", binding.nonce},
                                                   {"code_challenge", pkceChallenge(binding.codeVerifier)},
                                                   {"code_challenge_method", "S256"}};
  EXPECT_EQ(items(google), googleItems);
  // RFC 7636, appendix B.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Three values, each of its own.
  EXPECT_NE(binding.state, binding.nonce);
  EXPECT_NE(binding.nonce, binding.codeVerifier);

  const QUrl apple = appleAuthorizationUrl(config(), binding);
  EXPECT_EQ(apple.toString(QUrl::RemoveQuery), "https://apple.example/auth/authorize");
  const QList<QPair<QString, QString>> appleItems{
      {"response_type", "code id_token"}, {"client_id", "com.veltra.web"},
      {"redirect_uri", kCallback},        {"state", state},
      {"response_mode", "fragment"},      {"nonce", binding.nonce}};
  EXPECT_EQ(items(apple), appleItems);
  // The redirect address is percent-encoded inside the query, not left as a second URL.
  EXPECT_TRUE(google.toString(QUrl::FullyEncoded).contains("redirect_uri=https%3A%2F%2F"));
  EXPECT_EQ(googleTokenUrl(config()).toString(), "https://tokens.example/oauth2/v4/token");
}

// A state is 43 characters because 32 bytes are 256 bits, and at 6 bits per base64url character
// that rounds up to 43 with no padding; the pattern allows no '='. 200 draws must all differ.
TEST(OAuthUrls, StatesAreUnguessableAndNeverRepeat) {
  QSet<QString> seen;
  for (int i = 0; i < 200; ++i) {
    const QString s = newState();
    EXPECT_EQ(s.size(), 43);  // 32 random bytes
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]+$").match(s).hasMatch()) << s.toStdString();
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200);
}

// From the cases: Google matches any address starting with the callback, with or without a query.
// Apple needs the callback followed by a fragment, even when the callback sits inside another
// site's query. A different scheme or a shortened path matches neither, and an empty callback
// matches nothing.
TEST(OAuthCallback, EachProviderMatchesOnlyItsOwnForm) {
  struct Case {
    QString url;
    bool google;
    bool apple;
  };
  const std::vector<Case> cases{
      {kCallback + "?code=c&state=s", true, false},
      {kCallback + "#code=c&state=s", true, true},
      {kCallback, true, false},                     // prefix only
      {kCallback + "/deeper?code=c", true, false},  // still a prefix
      {"https://www.veltra.example/other?code=c", false, false},
      {"https://accounts.example/o/oauth2/v2/auth?redirect_uri=" + kCallback + "#x", false, true},
      {"https://www.veltra.example/loginCallbac#code=c", false, false},
      {"http://www.veltra.example/loginCallback?code=c", false, false},  // another scheme
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(googleCallbackMatches(c.url, kCallback), c.google) << c.url.toStdString();
    EXPECT_EQ(appleCallbackMatches(c.url, kCallback), c.apple) << c.url.toStdString();
  }
  EXPECT_FALSE(googleCallbackMatches("anything", ""));
  EXPECT_FALSE(appleCallbackMatches("#", ""));
}

// Query and fragment are read the same way: percent escapes decode, '+' becomes a space, and a
// repeated name keeps its first value. The state check fails when the state is missing, different
// or empty.
TEST(OAuthCallback, QueryAndFragmentReadAlikeAndStateMustMatch) {
  const QString state = newState();
  struct Case {
    const char* name;
    QString url;
    std::map<QString, QString> expected;
    bool stateOk;
  };
  const std::vector<Case> cases{
      {"query", kCallback + "?code=4%2F0Ab&state=" + state, {{"code", "4/0Ab"}, {"state", state}}, true},
      {"fragment", kCallback + "#code=4%2F0Ab&state=" + state, {{"code", "4/0Ab"}, {"state", state}}, true},
      {"apple fragment",
       kCallback + "#code=c1&id_token=a.b.c&state=" + state,
       {{"code", "c1"}, {"id_token", "a.b.c"}, {"state", state}},
       true},
      {"plus is a blank",
       kCallback + "?error=access+denied&state=" + state,
       {{"error", "access denied"}, {"state", state}},
       true},
      {"no code",
       kCallback + "?error=access_denied&state=" + state,
       {{"error", "access_denied"}, {"state", state}},
       true},
      {"state missing", kCallback + "#code=c", {{"code", "c"}}, false},
      {"state wrong", kCallback + "?code=c&state=other", {{"code", "c"}, {"state", "other"}}, false},
      {"state empty", kCallback + "?code=c&state=", {{"code", "c"}, {"state", ""}}, false},
      {"first of a repeated name", kCallback + "?state=" + state + "&state=other", {{"state", state}}, true},
      {"prefix only", kCallback, {}, false},
  };
  for (const auto& c : cases) {
    const auto params = callbackParameters(c.url, kCallback);
    // Compared as a sorted map, so only names and values are checked here, not their order.
    const std::map<QString, QString> got = params.toStdMap();
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(stateMatches(params, state), c.stateOk) << c.name;
  }
  // A kept state that is empty never matches, not even an empty redirect state.
  EXPECT_FALSE(stateMatches({{"state", ""}}, ""));
}

// Fields keep a fixed order. Encoding escapes '/', space, '&', '=', '+' and ':'; for example "4/0A
// b&c" becomes "4%2F0A%20b%26c", with a space written as %20 rather than '+'.
TEST(OAuthTokenForm, FieldsInOrderAndFormEncoded) {
  const FormFields form = googleTokenForm(config(), "4/0A b&c", "verifier-1");
  const FormFields expected{{"client_id", "google-id.apps"},      {"redirect_uri", kCallback},
                            {"grant_type", "authorization_code"}, {"code", "4/0A b&c"},
                            {"client_secret", "s3cret&=+"},       {"code_verifier", "verifier-1"}};
  EXPECT_EQ(form, expected);
  EXPECT_EQ(encodeForm(form),
            "client_id=google-id.apps&redirect_uri=https%3A%2F%2Fwww.veltra.example%2FloginCallback"
            "&grant_type=authorization_code&code=4%2F0A%20b%26c&client_secret=s3cret%26%3D%2B&code_verifier="
            "verifier-1");
}

// 10 lower-case letters plus "@Veltra" gives 17 characters. Half the draws use the library's own
// generator and half a generator seeded with 7. Across 5,000 letters all 26 appear, and all 500
// addresses differ.
TEST(OAuthPlaceholderEmail, TenLowerCaseLettersThenTheProductName) {
  const QRegularExpression pattern("^[a-z]{10}@Veltra$");
  QSet<QChar> letters;
  QSet<QString> emails;
  std::mt19937 fixed(7);
  for (int i = 0; i < 500; ++i) {
    const QString e = i % 2 ? generateRandomEmail() : randomEmail(fixed);
    ASSERT_EQ(e.size(), 17);
    ASSERT_TRUE(pattern.match(e).hasMatch()) << e.toStdString();
    for (int k = 0; k < 10; ++k) letters.insert(e[k]);
    emails.insert(e);
  }
  EXPECT_EQ(letters.size(), 26);  // every letter turns up: the draw covers a to z
  EXPECT_EQ(emails.size(), 500);
}

// Redaction drops the query, the fragment and any user:password part, but keeps scheme, host, port
// and path.
TEST(OAuthRedaction, LogFormKeepsNoQueryOrFragment) {
  EXPECT_EQ(redactedUrl(kCallback + "?code=SECRET#id_token=T"), kCallback);
  EXPECT_EQ(redactedUrl("https://u:p@accounts.example:8443/o?x=SECRET"), "https://accounts.example:8443/o");
}

// The current settings are saved first and restored at the end, since load changes the
// process-wide settings.
TEST(SignInSettings, ReadFromTheSettingsFileWithSafeDefaults) {
  const AppSettings saved = AppSettings::current();
  const AppSettings d = AppSettings::defaults();
  EXPECT_EQ(d.googleAuthBase, "https://accounts.google.com");
  EXPECT_EQ(d.googleTokenBase, "https://www.googleapis.com");
  EXPECT_EQ(d.appleAuthBase, "https://appleid.apple.com");
  EXPECT_TRUE(d.googleClientSecret.isEmpty());  // no built-in secret
  EXPECT_TRUE(d.serviceWebSite.startsWith("https://"));

  QTemporaryDir dir;
  const QString path = dir.filePath("veltra_settings.json");
  // The file is truncated on each write, so the second write fully replaces the first.
  const auto write = [&](const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  };
  write(R"({"signIn": {"googleAuthBase": "https://auth.example/", "googleTokenBase": "http://127.0.0.1:9000",
    "appleAuthBase": "https://apple.example", "googleClientId": "gid", "googleClientSecret": "gsecret",
    "appleServicesId": "aid", "webSite": "https://site.example"}})");
  QString problem;
  EXPECT_TRUE(AppSettings::load(path, &problem)) << problem.toStdString();
  const AppSettings& s = AppSettings::current();
  // A trailing slash is removed on load, and plain HTTP is accepted for a loopback address.
  EXPECT_EQ(s.googleAuthBase, "https://auth.example");
  EXPECT_EQ(s.googleTokenBase, "http://127.0.0.1:9000");
  EXPECT_EQ(s.googleClientSecret, "gsecret");
  EXPECT_EQ(s.appleServicesId, "aid");
  EXPECT_EQ(OAuthConfig::fromSettings(s).callbackAddress(), "https://site.example/loginCallback");

  // Plain HTTP off loopback, a path, a number for a text: each kept at its previous value.
  AppSettings::set(AppSettings::defaults());
  write(R"({"signIn": {"googleAuthBase": "http://auth.example", "webSite": "https://site.example/x",
    "googleClientSecret": 42, "googleClientId": "ok"}})");
  // Load reports failure and names every rejected key without echoing the rejected value, while
  // the valid googleClientId is still taken.
  EXPECT_FALSE(AppSettings::load(path, &problem));
  EXPECT_TRUE(problem.contains("signIn.googleAuthBase") && problem.contains("signIn.webSite") &&
              problem.contains("signIn.googleClientSecret"))
      << problem.toStdString();
  EXPECT_FALSE(problem.contains("42"));
  EXPECT_EQ(AppSettings::current().googleAuthBase, d.googleAuthBase);
  EXPECT_EQ(AppSettings::current().serviceWebSite, d.serviceWebSite);
  EXPECT_TRUE(AppSettings::current().googleClientSecret.isEmpty());
  EXPECT_EQ(AppSettings::current().googleClientId, "ok");
  AppSettings::set(saved);
}
