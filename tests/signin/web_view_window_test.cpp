// The real QtWebEngine window under Xvfb: it loads a loopback provider, the provider's 302 to
// the callback reaches the URL-request callback, and the sign-in goes on without the window.

#include "fake_provider.h"
#include "xvfb_app.h"

#include "common/app_logger.h"
#include "ui/pages/login/web_sign_in.h"
#include "ui/ports/web_view_window_qt.h"

#include "veltra/test/qt_async.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

using namespace veltra;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new test::XvfbApp);

struct Call {
  QString account, password, email;
  bool google;
};

// Stands in for the system's URL opener: QtWebEngine hands the URLs it does not load itself to
// QDesktopServices, which gives them to the handler registered for their scheme.
class SystemOpener : public QObject {
  Q_OBJECT
 public:
  QStringList opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened << url.toString(); }
};

class WebViewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.listening());
    AppLogger::resetForTesting();
    AppLogger::initAt(dir_.filePath("log"));
    AppLogger::install();  // Qt's and the web engine's own messages go to app.log too, as in the application
    config_.googleAuthBase = provider_.origin();
    config_.googleTokenBase = provider_.origin();
    config_.googleClientId = "client-id-1";
    config_.googleClientSecret = "CLIENT-SECRET-XYZ";
    config_.webSite = provider_.origin();
    port_ = std::make_shared<QtWebViewPort>();
  }
  void TearDown() override { AppLogger::resetForTesting(); }

  std::unique_ptr<WebSignIn> makeSignIn() {
    WebSignIn::Deps deps;
    deps.port = [this] { return std::static_pointer_cast<WebViewPort>(port_); };
    deps.signIn = [this](const QString& a, const QString& p, const QString& e, bool g) {
      calls_.push_back({a, p, e, g});
    };
    deps.config = [this] { return config_; };
    deps.dataFolder = [this] { return dir_.filePath("webview"); };
    return std::make_unique<WebSignIn>(deps);
  }
  static int visibleSignInWindows() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "webSignInWindow" && w->isVisible()) ++n;
    return n;
  }

  QTemporaryDir dir_;
  test::FakeProvider provider_;
  oauth::OAuthConfig config_;
  std::shared_ptr<QtWebViewPort> port_;
  std::vector<Call> calls_;
};

}  // namespace

TEST_F(WebViewWindowTest, TheProvidersRedirectIsCaughtInTheWindowAndTheWindowCloses) {
  EXPECT_FALSE(QtWebViewPort::libraryLoaded());  // nothing loads the engine before a sign-in
  auto signIn = makeSignIn();
  signIn->signInWithGoogle();
  ASSERT_TRUE(QtWebViewPort::libraryLoaded());
  ASSERT_TRUE(signIn->windowOpen());
  EXPECT_EQ(visibleSignInWindows(), 1);
  signIn->signInWithGoogle();  // a second tap: still one window
  EXPECT_EQ(visibleSignInWindows(), 1);

  ASSERT_TRUE(test::spinUntil([&] { return !calls_.empty(); }, std::chrono::seconds(60)));
  ASSERT_EQ(provider_.authQueries.size(), 1u);
  EXPECT_EQ(provider_.authQueries[0].queryItemValue("client_id"), "client-id-1");
  ASSERT_EQ(provider_.tokenForms.size(), 1u);
  const QList<QPair<QString, QString>> expected{
      {"client_id", "client-id-1"},           {"redirect_uri", provider_.origin() + "/loginCallback"},
      {"grant_type", "authorization_code"},   {"code", "4/0AUTH-CODE"},
      {"client_secret", "CLIENT-SECRET-XYZ"}, {"code_verifier", test::verifierOf(provider_.tokenForms[0])}};
  EXPECT_EQ(provider_.tokenForms[0].queryItems(QUrl::FullyDecoded), expected);
  EXPECT_EQ(calls_[0].account, provider_.idToken);
  EXPECT_EQ(calls_[0].password, "ACCESS-TOKEN-XYZ");
  EXPECT_TRUE(calls_[0].google);

  ASSERT_TRUE(test::spinUntil([&] { return !signIn->windowOpen() && visibleSignInWindows() == 0; }));
  // The profile's folder is inside the given data folder and goes after the sign-in.
  EXPECT_TRUE(
      test::spinUntil([&] { return !QDir(dir_.filePath("webview")).exists(); }, std::chrono::seconds(10)));
  AppLogger::flush();
  QFile log(dir_.filePath("log/app.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  for (const char* secret : {"AUTH-CODE", "ACCESS-TOKEN", "CLIENT-SECRET"})
    EXPECT_FALSE(text.contains(secret)) << secret;
  EXPECT_FALSE(text.contains(provider_.idToken.toLatin1()));
  EXPECT_FALSE(text.contains(test::verifierOf(provider_.tokenForms[0]).toLatin1()));
}

TEST_F(WebViewWindowTest, AForgedStateClosesTheWindowWithoutAnExchange) {
  provider_.stateOverride = "forged";
  auto signIn = makeSignIn();
  signIn->signInWithGoogle();
  ASSERT_TRUE(signIn->windowOpen());
  ASSERT_TRUE(test::spinUntil([&] { return !signIn->windowOpen(); }, std::chrono::seconds(60)));
  test::spinFor(std::chrono::milliseconds(200));
  EXPECT_EQ(provider_.authQueries.size(), 1u);
  EXPECT_TRUE(provider_.tokenForms.empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(visibleSignInWindows(), 0);
}

TEST_F(WebViewWindowTest, AProviderPageCannotLeaveTheWindowBySchemeFileNewWindowOrDownload) {
  test::FakeProvider outside;  // a second origin: not one of the provider's pages
  ASSERT_TRUE(outside.listening());
  SystemOpener opener;
  for (const char* scheme : {"veltra-made-up", "mailto", "file", "http", "https"})
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &opener, "open");
  // A local page that would tell the provider if the window ever showed it.
  const QString local = dir_.filePath("local.html");
  {
    QFile f(local);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<html><body><img src=\"" + provider_.origin().toUtf8() + "/seen/file-page\"></body></html>");
  }
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  QFile::remove(QDir(downloads).filePath("veltra-download-test.bin"));

  // One link per row, each a block 60 pixels high, so a click at a row's middle hits it.
  struct Link {
    const char* name;
    QByteArray attributes;
  };
  const std::vector<Link> links{
      {"scheme", R"(href="veltra-made-up://open?from=page")"},
      {"mailto", R"(href="mailto:someone@example.com")"},
      {"file", "href=\"" + QUrl::fromLocalFile(local).toEncoded() + "\""},
      {"popup", R"(href="/seen/popup" target="_blank")"},
      {"script-window", R"(href="#" onclick="window.open('/seen/script-window'); return false;")"},
      {"download", R"(href="/download" download="veltra-download-test.bin")"},
      {"outside", "href=\"" + outside.origin().toUtf8() + "/seen/outside\""},
      {"control", R"(href="/seen/control")"},
  };
  QByteArray page = "<html><body style=\"margin:0\" onload=\"fetch('/seen/ready')\">";
  for (std::size_t i = 0; i < links.size(); ++i) {
    page += "<a " + links[i].attributes + " style=\"position:absolute;left:0;width:600px;height:60px;top:" +
            QByteArray::number(static_cast<int>(i) * 60) + "px;display:block\">" + links[i].name + "</a>";
  }
  provider_.authPage = page + "</body></html>";

  auto signIn = makeSignIn();
  signIn->signInWithGoogle();
  ASSERT_TRUE(signIn->windowOpen());
  ASSERT_TRUE(test::spinUntil([&] { return provider_.seen.contains("ready"); }, std::chrono::seconds(60)));
  QWidget* window = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "webSignInWindow" && w->isVisible()) window = w;
  ASSERT_NE(window, nullptr);
  auto* view = window->findChild<QWidget*>("webSignInView");
  ASSERT_NE(view, nullptr);
  test::spinFor(std::chrono::milliseconds(500));  // the first frame is on screen
  QWidget* surface = view->focusProxy() != nullptr ? view->focusProxy() : view;
  const int before = static_cast<int>(QApplication::topLevelWidgets().size());

  // Clicks with the mouse, as a person's: the engine treats them as the user's own.
  for (std::size_t i = 0; i < links.size(); ++i) {
    QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(300, static_cast<int>(i) * 60 + 30));
    test::spinFor(std::chrono::milliseconds(300));
  }
  // The last link is the provider's own page: it loads, so every click before it was handled.
  ASSERT_TRUE(test::spinUntil([&] { return provider_.seen.contains("control"); }, std::chrono::seconds(30)))
      << provider_.seen.join(",").toStdString();
  test::spinFor(std::chrono::milliseconds(500));

  EXPECT_TRUE(opener.opened.isEmpty()) << opener.opened.join(" ").toStdString();
  for (const char* refused : {"file-page", "popup", "script-window"})
    EXPECT_FALSE(provider_.seen.contains(refused)) << refused;
  EXPECT_TRUE(outside.seen.isEmpty()) << outside.seen.join(",").toStdString();
  EXPECT_EQ(static_cast<int>(QApplication::topLevelWidgets().size()), before) << "a new window opened";
  EXPECT_FALSE(QFile::exists(QDir(downloads).filePath("veltra-download-test.bin")));
  EXPECT_TRUE(calls_.empty());
  for (const char* scheme : {"veltra-made-up", "mailto", "file", "http", "https"})
    QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  window->close();
  ASSERT_TRUE(test::spinUntil([&] { return !signIn->windowOpen(); }));
}

#include "web_view_window_test.moc"
