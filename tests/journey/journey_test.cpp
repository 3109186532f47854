// A user's journey through the real Linux runner, as a person would take it: an X display of its
// own with a window manager (openbox) and a tray host (trayer), the local backend and the stand-in
// core, and real input events (xdotool) on the real window. Each step leaves a screenshot in
// <build>/test-output/journey/. The journey fails on a crash, a non-zero exit code, or an ERROR
// line in app.log that it does not expect.

#include "veltra/local_backend/local_backend.h"
#include "veltra/local_backend/test_tls.h"
#include "veltra/test/ports.h"
#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;
using veltra::test::spinFor;
using veltra::test::spinUntil;

const QString kShots = QStringLiteral(VELTRA_JOURNEY_SHOT_DIR);

// ---- the desktop: Xvfb with a window manager and a tray host ----------------------------------

QString freeDisplay() {
  for (int number = 300 + static_cast<int>(QDateTime::currentMSecsSinceEpoch() % 200); number < 900;
       ++number) {
    if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)) &&
        !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) {
      return QStringLiteral(":%1").arg(number);
    }
  }
  return {};
}

// Runs a short program to its end and answers its standard output (empty on failure).
QString run(const QString& program, const QStringList& args, int timeoutMs = 10000) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished(2000);
    return {};
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = freeDisplay();
    ASSERT_FALSE(display_.isEmpty());
    xvfb_.start(QStringLiteral("Xvfb"),
                {display_, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x900x24"),
                 QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    ASSERT_TRUE(xvfb_.waitForStarted(10000));
    const QString socket = QStringLiteral("/tmp/.X11-unix/X") + display_.mid(1);
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(socket) && waited.elapsed() < 10000) QThread::msleep(50);
    ASSERT_TRUE(QFile::exists(socket)) << "Xvfb did not start on " << display_.toStdString();
    qputenv("DISPLAY", display_.toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltra-tests-have-no-session-bus");
    }
    static int argc = 1;
    static char name[] = "journey_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QGuiApplication>(argc, argv);

    windowManager_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    ASSERT_TRUE(windowManager_.waitForStarted(10000));
    // The tray host docks icons in a panel at the top right of the screen.
    trayHost_.start(QStringLiteral("trayer"),
                    {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                     QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                     QStringLiteral("--width"), QStringLiteral("96"), QStringLiteral("--heighttype"),
                     QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("32"),
                     QStringLiteral("--SetDockType"), QStringLiteral("true"), QStringLiteral("--transparent"),
                     QStringLiteral("false"), QStringLiteral("--tint"), QStringLiteral("0x303030")});
    ASSERT_TRUE(trayHost_.waitForStarted(10000));
    // The tray host owns the system tray selection once its panel is mapped.
    ASSERT_TRUE(spinUntil(
        [] {
          return !run(QStringLiteral("xdotool"),
                      {QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer")})
                      .isEmpty();
        },
        20s))
        << "trayer did not show its panel";
    spinFor(500ms);
  }

  void TearDown() override {
    app_.reset();
    for (QProcess* p : {&trayHost_, &windowManager_, &xvfb_}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(5000)) {
        p->kill();
        p->waitForFinished(2000);
      }
    }
  }

  static QString display() { return display_; }

 private:
  static inline QString display_;
  QProcess xvfb_;
  QProcess windowManager_;
  QProcess trayHost_;
  std::unique_ptr<QGuiApplication> app_;
};

const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// ---- a steady download for the traffic step -------------------------------------------------------

// Answers every request with an endless body at a steady rate.
class SteadySource : public QObject {
 public:
  static constexpr int kBytesPerSecond = 500 * 1000;
  static constexpr int kTickMs = 20;

  SteadySource() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          if (!s->property("answered").toBool() && s->readAll().contains("\r\n\r\n")) {
            s->setProperty("answered", true);
            s->write(
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
          }
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        clients_.push_back(s);
      }
    });
    QObject::connect(&tick_, &QTimer::timeout, this, [this] {
      const QByteArray chunk(kBytesPerSecond * kTickMs / 1000, 'x');
      for (auto& s : clients_) {
        if (s && s->property("answered").toBool() && s->bytesToWrite() < 4 * chunk.size()) s->write(chunk);
      }
    });
    tick_.start(kTickMs);
  }
  quint16 port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
  QTimer tick_;
  std::vector<QPointer<QTcpSocket>> clients_;
};

// Reads the download through the client's local proxy port.
class Downloader : public QObject {
 public:
  Downloader(quint16 proxyPort, quint16 sourcePort) {
    QObject::connect(&socket_, &QTcpSocket::connected, this, [this, sourcePort] {
      socket_.write(QStringLiteral("GET http://127.0.0.1:%1/steady HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n")
                        .arg(sourcePort)
                        .toUtf8());
    });
    QObject::connect(&socket_, &QTcpSocket::readyRead, this,
                     [this] { received_ += socket_.readAll().size(); });
    socket_.connectToHost(QHostAddress::LocalHost, proxyPort);
  }
  qint64 received() const { return received_; }

 private:
  QTcpSocket socket_;
  qint64 received_ = 0;
};

// ---- the journey ---------------------------------------------------------------------------------

class JourneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    QDir().mkpath(kShots);
    QString error;
    QDir().mkpath(dir_.filePath(QStringLiteral("tls")));
    auto tls = veltra::localbackend::makeTestTls(dir_.filePath(QStringLiteral("tls")), &error);
    ASSERT_TRUE(tls) << error.toStdString();
    veltra::localbackend::BackendOptions options;
    options.controllerAddress = "127.0.0.1:" + std::to_string(veltra::test::freeLoopbackPort());
    options.latestAppBuild = 0;  // no update on offer: its download address does not exist here
    // The nodes' own port (the sing-box node's is taken as it is) must be free on a busy machine.
    options.mixedPort = veltra::test::freeLoopbackPort();
    backend_ = std::make_unique<veltra::localbackend::LocalBackend>(options);
    const QString https = backend_->addHttpsOrigin(tls->cert, tls->key).toString();
    const QString http = backend_->addHttpOrigin().toString();
    // The first backend candidate refuses every connection, as one that is down does.
    const QUrl down = backend_->addHttpsOrigin(tls->cert, tls->key);
    backend_->closeOrigin(static_cast<quint16>(down.port()));
    const QString refusing = down.toString();

    // The runner's layout, as the local run lays it out: the program with its data folder, the
    // core library and the settings beside it.
    runFolder_ = dir_.filePath(QStringLiteral("run"));
    QDir().mkpath(runFolder_);
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELTRA_RUNNER), runFolder_ + QStringLiteral("/veltra")));
    QFile::setPermissions(runFolder_ + QStringLiteral("/veltra"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QFile::link(QStringLiteral(VELTRA_RUNNER_DATA), runFolder_ + QStringLiteral("/data")));
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(VELTRA_STANDIN_CORE), runFolder_ + QStringLiteral("/libclash_ffi.so")));
    QFile settings(runFolder_ + QStringLiteral("/veltra_settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(
        QStringLiteral(
            R"({"backend": {"candidates": ["%3", "%1"]}, "geoIp": {"detail": "%1", "geo": "%1", "query": "%2"}})")
            .arg(https, http, refusing)
            .toUtf8());
    settings.close();
    for (const char* sub : {"prefs", "home", "xdg-run"}) QDir(dir_.path()).mkpath(QString::fromLatin1(sub));
    // A local proxy port of its own (the default one may be taken by another client on this
    // machine); nothing else is saved, so the start is still a first one.
    proxyPort_ = veltra::test::freeLoopbackPort();
    QFile state(dir_.filePath(QStringLiteral("prefs/preferences.json")));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write(QStringLiteral(R"({"app_data": {"proxyPort": "%1"}})").arg(proxyPort_).toUtf8());
    state.close();
    QFile::setPermissions(dir_.filePath(QStringLiteral("xdg-run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), Desktop::display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("VELTRA_EXTRA_CA_FILE"), tls->caPath);
    env.insert(QStringLiteral("VELTRA_PREFS_DIR"), dir_.filePath(QStringLiteral("prefs")));
    env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("home/.config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("xdg-run")));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=/nonexistent/veltra-tests-have-no-session-bus"));
    env.remove(QStringLiteral("QT_SCALE_FACTOR"));
    app_.setProcessEnvironment(env);
    app_.setWorkingDirectory(runFolder_);
    app_.setProcessChannelMode(QProcess::MergedChannels);
  }

  void TearDown() override {
    if (app_.state() != QProcess::NotRunning) {
      shot(QStringLiteral("zz_left_running"));
      app_.kill();
      app_.waitForFinished(10000);
    }
    std::cout << "journey: screenshots in " << kShots.toStdString() << "\n";
  }

  QString log() const {
    QFile f(runFolder_ + QStringLiteral("/log/app.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  // ---- the window and real input ----

  QString xdotool(const QStringList& args) { return run(QStringLiteral("xdotool"), args); }

  // The client's main window: its visible window of the main page's size.
  bool findWindow() {
    const QStringList ids = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--pid"), QString::number(app_.processId())})
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& id : ids) {
      const QRect r = geometryOf(id);
      if (r.width() == 500 && r.height() == 700) {
        window_ = id;
        windowRect_ = r;
        return true;
      }
    }
    return false;
  }

  QRect geometryOf(const QString& id) {
    const QString shell = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id});
    QRect r;
    for (const QString& line : shell.split(QLatin1Char('\n'))) {
      const QString value = line.section(QLatin1Char('='), 1);
      if (line.startsWith(QLatin1String("X="))) r.moveLeft(value.toInt());
      if (line.startsWith(QLatin1String("Y="))) r.moveTop(value.toInt());
      if (line.startsWith(QLatin1String("WIDTH="))) r.setWidth(value.toInt());
      if (line.startsWith(QLatin1String("HEIGHT="))) r.setHeight(value.toInt());
    }
    return r;
  }

  // A click at a point of the window, through the X server's input (the pointer moves there).
  void click(QPoint at, int button = 1) {
    ASSERT_TRUE(findWindow()) << "the window is gone";
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window_, QString::number(at.x()),
             QString::number(at.y()), QStringLiteral("click"), QString::number(button)});
    spinFor(500ms);  // the page or dialog it opens comes up
  }
  void type(const QString& text) {
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
    spinFor(200ms);
  }
  void key(const QString& name) {
    xdotool({QStringLiteral("key"), name});
    spinFor(300ms);
  }

  // The client's icon in the tray host's panel (screen coordinates): its small visible window.
  QRect trayIcon() {
    const QStringList ids = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--pid"), QString::number(app_.processId())})
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& id : ids) {
      const QRect r = geometryOf(id);
      if (r.width() > 0 && r.width() <= 64 && r.height() <= 64) return r;
    }
    return {};
  }

  // The tray menu: a visible window of the client that is neither the main window nor the icon.
  QRect trayMenu() {
    const QStringList ids = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--pid"), QString::number(app_.processId())})
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& id : ids) {
      const QRect r = geometryOf(id);
      if (r.width() > 64 && r.width() < 400 && r.height() > 30 && r.height() < 200) return r;
    }
    return {};
  }

  QImage screen() const { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }
  QImage windowImage() const { return screen().copy(windowRect_); }

  QImage picture(bool wholeScreen) {
    findWindow();
    return wholeScreen || windowRect_.isEmpty() ? screen() : windowImage();
  }

  // Two grabs show the same screen when they differ at most in a text cursor: a strip a few
  // pixels wide and no taller than a line. A focused field's cursor blinks every half second, so
  // on a loaded machine grabs over that long never agree to the pixel.
  static bool sameBesidesTheCursor(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) return false;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    int left = x.width(), right = -1, top = x.height(), bottom = -1;
    for (int row = 0; row < x.height(); ++row) {
      const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
      const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
      for (int col = 0; col < x.width(); ++col) {
        if (p[col] == q[col]) continue;
        left = std::min(left, col);
        right = std::max(right, col);
        top = std::min(top, row);
        bottom = std::max(bottom, row);
      }
    }
    if (right < 0) return true;
    return right - left < 4 && bottom - top < 40;
  }

  // The picture once the screen has settled: no longer the previous step's picture, and the same
  // in grabs over a stretch in which a running animation (a colour, a fade, the spinner) would
  // have drawn several frames. The stretch is timed, not counted: on a loaded machine a grab takes
  // long, and a page with live figures (the traffic page, once a second) never shows one picture
  // for many slow grabs. Empty when it has not settled within the limit.
  QImage settledPicture(bool wholeScreen, std::chrono::milliseconds limit = 20s) {
    constexpr qint64 kStretchMs = 300;
    QImage last;
    qint64 since = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
      const qint64 grabbed = clock.elapsed();
      const QImage now = picture(wholeScreen);
      if (!now.isNull() && !sameBesidesTheCursor(now, previous_) && sameBesidesTheCursor(now, last)) {
        if (grabbed - since >= kStretchMs) return now;
      } else {
        since = grabbed;
        last = now;
      }
      spinFor(60ms);
    }
    return {};
  }

  // Waits until the screen has settled after the step, then saves the window (or the whole
  // screen) as <shots>/<name>.png.
  void shot(const QString& name, bool wholeScreen = false) {
    QImage image = settledPicture(wholeScreen);
    if (image.isNull()) {
      image = picture(wholeScreen);
      ADD_FAILURE() << name.toStdString() << ": the screen did not settle on a new picture";
    }
    image.save(kShots + QLatin1Char('/') + name + QStringLiteral(".png"));
    previous_ = image;
  }

  // The ERROR lines of app.log, and its lines that name a refused token (401; not a time or a
  // port that holds those digits).
  QStringList unexpectedErrors() const {
    static const QRegularExpression status401(QStringLiteral(R"((^|[^0-9:.])401([^0-9]|$))"));
    QStringList out;
    for (const QString& line : log().split(QLatin1Char('\n'))) {
      const QString message = line.section(QStringLiteral("] "), 1);
      if (line.contains(QLatin1String("] ERROR ")) || message.contains(status401)) out << line;
    }
    return out;
  }

  int connectSuccesses() const {
    int count = 0;
    for (const auto& batch : backend_->data().telemetryBatches()) {
      for (const auto& event : batch["events"]) count += event["eventType"] == "connect_success" ? 1 : 0;
    }
    return count;
  }
  // Sign-in requests of a login type ("regEmail", "email", "logout").
  int logins(const QString& type) const {
    int count = 0;
    for (const auto& entry : backend_->requests(QStringLiteral("/v1/user/login"))) {
      count += entry.json().value("loginType", std::string()) == type.toStdString() ? 1 : 0;
    }
    return count;
  }
  int configRequests(int nodeId) const {
    int count = 0;
    for (const auto& entry : backend_->requests(QStringLiteral("/vpn/node/config/v5"))) {
      count += entry.json().value("id", 0) == nodeId ? 1 : 0;
    }
    return count;
  }

  QTemporaryDir dir_;
  QImage previous_;  // the last step's picture
  QString runFolder_;
  std::unique_ptr<veltra::localbackend::LocalBackend> backend_;
  QProcess app_;
  QString window_;
  QRect windowRect_;
  int userFetches_ = 0;
  quint16 proxyPort_ = 0;
};

const QString kEmail = QStringLiteral("journey@veltra.test");
const QString kPassword = QStringLiteral("journey-pass-1");

// Places on the 500 x 700 window (its own coordinates; the title bar is the top 36 pixels).
namespace at {
const QPoint greetingClose{168, 490};  // "Close" of the first start's free-time dialog
const QPoint connectButton{300, 187};
const QPoint signInLink{183, 65};  // "Sign In / Sign Up" of the account line
const QPoint sidebarHome{42, 152};
const QPoint sidebarAccount{42, 208};
const QPoint sidebarSettings{42, 376};
const QPoint signUpButton{300, 236};  // the choice page's "Sign Up"
const QPoint backToLogin{303, 437};   // the registration form's "Back to login"
const QPoint emailField{303, 202};    // the sign-in and registration forms' e-mail field
const QPoint exitLogin{300, 531};     // the account page's "Exit Login"
const QPoint alertOk{372, 398};       // OK of the sign-out alert
const QPoint languageRow{300, 193};   // the settings' "Language"
const QPoint arabicRow{300, 552};     // "العربية" in the language list
const QPoint englishRow{300, 112};    // "English" in the language list
// The same place in a right-to-left layout.
QPoint mirrored(QPoint p) { return {500 - p.x(), p.y()}; }
// The node list's rows, top to bottom, all sections collapsed.
QPoint nodeRow(int index) { return {250, 336 + 56 * index}; }
}  // namespace at

TEST_F(JourneyTest, FirstStartConnectTrafficNodesAccountSettingsLanguagesAndExitThroughTheTray) {
  app_.start(runFolder_ + QStringLiteral("/veltra"), {});
  ASSERT_TRUE(app_.waitForStarted(30000)) << app_.errorString().toStdString();

  // 1. First start, with the first backend candidate down: the window comes up on the main page,
  // a guest account is made and the nodes are shown.
  ASSERT_TRUE(spinUntil([&] { return findWindow(); }, 90s)) << log().toStdString();
  ASSERT_TRUE(spinUntil([&] { return log().contains(QLatin1String("window ready: shown")); }, 60s));
  ASSERT_TRUE(spinUntil([&] { return log().contains(QLatin1String("Node list loaded: ")); }, 60s))
      << log().toStdString();
  EXPECT_EQ(backend_->count(QStringLiteral("/v1/user/login")), 1);
  // A fresh guest is granted free time: the greeting opens over the home page.
  ASSERT_TRUE(spinUntil([&] { return log().contains(QLatin1String("Dialog shown: rewardDialog")); }, 60s))
      << log().toStdString();
  shot(QStringLiteral("01_first_start"));
  shot(QStringLiteral("01_first_start_desktop"), true);
  // A click before the dialog's first frame misses it: tried again until the dialog says it closed.
  for (int attempt = 0; attempt < 5 && !log().contains(QLatin1String("Dialog closed: rewardDialog"));
       ++attempt) {
    click(at::greetingClose);
    spinUntil([&] { return log().contains(QLatin1String("Dialog closed: rewardDialog")); }, 5s);
  }
  ASSERT_TRUE(log().contains(QLatin1String("Dialog closed: rewardDialog"))) << log().toStdString();
  shot(QStringLiteral("02_home"));

  // 2. Connect.
  click(at::connectButton);
  ASSERT_TRUE(spinUntil([&] { return connectSuccesses() == 1; }, 60s)) << log().toStdString();
  shot(QStringLiteral("03_connected"));

  // 3. Traffic moving: a steady download through the client's local proxy port.
  {
    SteadySource source;
    Downloader download(proxyPort_, source.port());
    EXPECT_TRUE(spinUntil([&] { return download.received() > 1000 * 1000; }, 30s))
        << "the download did not go through the core";
    shot(QStringLiteral("04_traffic"));
  }

  // 4. Another node while connected: Singapore (its configuration is sing-box's).
  click(at::nodeRow(3));
  ASSERT_TRUE(spinUntil([&] { return connectSuccesses() == 2; }, 60s)) << log().toStdString();
  EXPECT_EQ(configRequests(104), 1);
  shot(QStringLiteral("05_other_node"));

  // 5. Sign up: the choice page, the registration form typed in, Enter.
  click(at::signInLink);
  shot(QStringLiteral("06_sign_in_choice"));
  click(at::signUpButton);
  type(kEmail);
  key(QStringLiteral("Tab"));
  type(kPassword);
  key(QStringLiteral("Tab"));
  type(kPassword);
  shot(QStringLiteral("07_sign_up_form"));
  userFetches_ = backend_->count(QStringLiteral("/v1/user"));
  key(QStringLiteral("Return"));
  ASSERT_TRUE(spinUntil([&] { return logins(QStringLiteral("regEmail")) == 1; }, 30s));
  ASSERT_TRUE(spinUntil([&] { return backend_->count(QStringLiteral("/v1/user")) > userFetches_; }, 30s));
  shot(QStringLiteral("08_signed_up"));
  click(at::greetingClose);  // the new account's free time

  // 6. Sign out, from the account page, after its confirmation.
  click(at::sidebarAccount);
  shot(QStringLiteral("09_account"));
  click(at::exitLogin);
  shot(QStringLiteral("10_sign_out_confirm"));
  click(at::alertOk);
  ASSERT_TRUE(spinUntil([&] { return logins(QStringLiteral("logout")) == 1; }, 30s));
  shot(QStringLiteral("11_signed_out"));

  // 7. Sign in again with the new account: the sign-in tab still shows the registration form,
  // emptied; its link leads back to the sign-in form.
  click(at::signInLink);
  shot(QStringLiteral("12_sign_in_tab_again"));
  click(at::backToLogin);
  click(at::emailField);
  type(kEmail);
  key(QStringLiteral("Tab"));
  type(kPassword);
  shot(QStringLiteral("12_sign_in_form"));
  key(QStringLiteral("Return"));
  ASSERT_TRUE(spinUntil([&] { return logins(QStringLiteral("email")) == 1; }, 30s));
  shot(QStringLiteral("13_signed_in"));

  // 8. The settings.
  click(at::sidebarSettings);
  shot(QStringLiteral("14_settings"));

  // 9. Arabic, from the language list.
  click(at::languageRow);
  shot(QStringLiteral("15_languages"));
  click(at::arabicRow);
  shot(QStringLiteral("16_arabic"));
  // Right to left: the sidebar is on the right now.
  click(at::mirrored(at::sidebarHome));
  shot(QStringLiteral("17_arabic_home"));

  // 10. Back to English.
  click(at::mirrored(at::sidebarSettings));
  shot(QStringLiteral("18_arabic_settings"));
  click(at::mirrored(at::languageRow));
  click(at::mirrored(at::englishRow));
  // The interface turns left to right again before the sidebar is where English has it.
  ASSERT_FALSE(settledPicture(false).isNull()) << "the screen did not settle after the switch to English";
  click(at::sidebarHome);
  shot(QStringLiteral("19_english_again"));

  // 11. Exit through the tray: its menu on the icon in the tray host's panel.
  const QRect icon = trayIcon();
  ASSERT_FALSE(icon.isEmpty()) << "no tray icon docked in the tray host";
  xdotool({QStringLiteral("mousemove"), QString::number(icon.center().x()),
           QString::number(icon.center().y()), QStringLiteral("click"), QStringLiteral("3")});
  ASSERT_TRUE(spinUntil([&] { return !trayMenu().isEmpty(); }, 10s)) << "the tray icon opened no menu";
  shot(QStringLiteral("20_tray_menu"), true);
  const QRect menu = trayMenu();
  // "Show", a separator, "Exit": the last item.
  xdotool({QStringLiteral("mousemove"), QString::number(menu.center().x()),
           QString::number(menu.bottom() - 12), QStringLiteral("click"), QStringLiteral("1")});
  ASSERT_TRUE(spinUntil([&] { return app_.state() == QProcess::NotRunning; }, 60s))
      << "the exit did not end the client";
  EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit) << "crashed at exit:\n" << app_.readAll().toStdString();
  EXPECT_EQ(app_.exitCode(), 0) << app_.readAll().toStdString();
  shot(QStringLiteral("21_after_exit"), true);

  // Nothing went wrong on the way that the log says.
  EXPECT_TRUE(unexpectedErrors().isEmpty()) << unexpectedErrors().join(QLatin1Char('\n')).toStdString();
}

}  // namespace
