// The Windows program as a user has it (veltra.exe, data\app.dll, Qt, the stand-in core as
// clash_ffi.dll) run under Wine on the test display, against the local backend on loopback.
// scripts/test.sh prepares the Wine prefix (WINEPREFIX) and the display (a window manager and a
// tray host on it); the tests of this program share the prefix's registry and single-instance
// mutex, so CTest runs them one at a time.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veltra/test/child_process.h"
#include "veltra/test/local_backend_origins.h"
#include "veltra/test/ports.h"
#include "veltra/test/small_disk.h"
#include "veltra/test/wine_path.h"
#include "window_shot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using veltra::test::kWine64;
using veltra::test::wineWindowsPath;
const char* const kProxyKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char* const kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Places on the 500x700 main page (the home tab): the connect button and its surroundings, and
// the two traffic figures.
const QPoint kConnect(300, 187);
const QRect kConnectArea(122, 160, 358, 54);
const QRect kTrafficArea(330, 250, 160, 45);
// The settings tab of the sidebar, and the settings page's "Run on system startup" switch.
const QPoint kSettingsTab(42, 376);
const QPoint kStartupSwitch(456, 333);
// The Close button of the first start's free-time greeting.
const QPoint kGreetingClose(168, 490);

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(s);
  return ntohs(address.sin_port);
}

bool Listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(s);
  return ok;
}

using Process = veltra::test::ChildProcess;

std::size_t Count(const std::string& text, const std::string& line) {
  std::size_t found = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++found;
  return found;
}

// Runs a Wine program to its end: its exit code and output.
struct Ran {
  int code = -1;
  std::string output;
};
Ran RunWine(const std::vector<std::string>& arguments, const fs::path& scratch,
            std::chrono::milliseconds limit = 60s) {
  std::vector<std::string> argv{kWine64};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  fs::path output = scratch / "wine-run.out";
  Process process(argv, {{"WINEDEBUG", "-all"}}, output);
  Ran ran;
  if (!process.started() || !process.Wait(limit)) return ran;
  ran.code = process.exitCode();
  ran.output = ReadFile(output);
  return ran;
}

Ran RunX(const std::vector<std::string>& argv, const fs::path& scratch) {
  fs::path output = scratch / "x-run.out";
  Process process(argv, {}, output);
  Ran ran;
  if (!process.started() || !process.Wait(20s)) return ran;
  ran.code = process.exitCode();
  ran.output = ReadFile(output);
  return ran;
}

// A user's install folder of its own (hard links to the built one), the local backend, and the
// program started from there.
class WindowsApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const QByteArray display = qgetenv("VELTRA_XVFB_DISPLAY");
    if (display.isEmpty() || qEnvironmentVariableIsEmpty("WINEPREFIX")) return;
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char arg0[] = "windows_app_tests";
    static char* argv[] = {arg0, nullptr};
    new QGuiApplication(argc, argv);
  }

  void SetUp() override {
    display_ = qgetenv("VELTRA_XVFB_DISPLAY").toStdString();
    if (display_.empty() || qEnvironmentVariableIsEmpty("WINEPREFIX")) {
      GTEST_SKIP() << "needs the Wine prefix and the display of scripts/test.sh";
    }
    ASSERT_TRUE(fs::exists(fs::path(VELTRA_TEST_WINDOWS_LAYOUT) / "veltra.exe"))
        << "the Windows program is not laid out in " << VELTRA_TEST_WINDOWS_LAYOUT;
    std::string pattern = (fs::temp_directory_path() / "veltra-winapp-XXXXXX").string();
    scratch_ = ::mkdtemp(pattern.data());
    install_ = scratch_ / "Veltra";
    fs::copy(VELTRA_TEST_WINDOWS_LAYOUT, install_,
             fs::copy_options::recursive | fs::copy_options::create_hard_links);
    prefs_ = scratch_ / "prefs";
    fs::create_directories(prefs_);
    proxyPort_ = FreePort();
    controllerPort_ = FreePort();
    StartBackend();
  }

  void TearDown() override {
    app_.reset();
    backend_.reset();
    if (!scratch_.empty()) {
      std::error_code ignored;
      fs::remove_all(scratch_, ignored);
    }
  }

  void StartBackend() {
    fs::path out = scratch_ / "backend.out";
    backend_ = std::make_unique<Process>(
        std::vector<std::string>{VELTRA_TEST_LOCAL_BACKEND, "--http-port", "0", "--https-port", "0",
                                 "--tls-dir", (scratch_ / "tls").string(), "--latest-app-build", "0",
                                 "--controller", "127.0.0.1:" + std::to_string(controllerPort_),
                                 "--mixed-port", std::to_string(proxyPort_)},
        std::map<std::string, std::string>{}, out);
    ASSERT_TRUE(backend_->started());
    veltra::test::LocalBackendOrigins origins;
    ASSERT_TRUE(WaitFor(
        [&] {
          origins = veltra::test::readLocalBackendOrigins(out);
          return origins.complete();
        },
        30s))
        << ReadFile(out);
    ca_ = origins.ca;
    httpOrigin_ = origins.http;
    std::ofstream(install_ / "veltra_settings.json") << veltra::test::clientSettingsFor(origins);
  }

  // The saved state the program starts with (a first start when empty).
  void WriteAppData(const nlohmann::json& appData) {
    nlohmann::json document = {{"app_data", appData}};
    std::ofstream(prefs_ / "preferences.json") << document.dump();
  }
  nlohmann::json AppData() const {
    try {
      return nlohmann::json::parse(ReadFile(prefs_ / "preferences.json"))
          .value("app_data", nlohmann::json::object());
    } catch (...) {
      return nlohmann::json::object();
    }
  }

  std::map<std::string, std::string> AppEnvironment() const {
    return {{"DISPLAY", display_},
            {"WINEDEBUG", "-all"},
            {"VELTRA_EXTRA_CA_FILE", wineWindowsPath(ca_)},
            {"VELTRA_PREFS_DIR", wineWindowsPath(prefs_)},
            {"VELTRA_CLOSE_WAIT_MS", "30000"}};
  }

  // Each start gets a fresh log (the runtime folder is the install folder), but for one beside a
  // running instance, whose log this is.
  std::unique_ptr<Process> Launch(const std::string& name = "app",
                                  const std::vector<std::string>& arguments = {}, bool freshLog = true) {
    std::error_code ignored;
    if (freshLog) {
      fs::remove_all(install_ / "log", ignored);
      iconsBeforeLaunch_.clear();
      for (const auto& [id, box] : TrayIcons()) iconsBeforeLaunch_.insert(id);
    }
    std::vector<std::string> argv{kWine64, wineWindowsPath(install_ / "veltra.exe")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<Process>(argv, AppEnvironment(), scratch_ / (name + ".out"));
  }
  std::string Output(const std::string& name = "app") const { return ReadFile(scratch_ / (name + ".out")); }
  std::string Log() const { return ReadFile(install_ / "log" / "app.log"); }
  // For a failure's message: the program's log, then the core's (its lines carry their times).
  std::string Logs() const {
    return Log() + "\n---- core log ----\n" + ReadFile(install_ / "log" / "clash.log");
  }

  // The program's shown window once it draws the main page. The page checks read a left-to-right
  // window: mirrored (a right-to-left language), the window's size tells when it is there.
  bool WaitForMainPage(Process& app, bool mirrored = false, std::chrono::milliseconds limit = 120s) {
    return WaitFor(
               [&] {
                 if (!app.Running()) return true;
                 window_ = veltra::window_shot::findShownWindow(display_.c_str(), app.pid());
                 if (window_.id == 0) return false;
                 if (mirrored) return window_.geometry.size() == QSize(500, 700);
                 return veltra::window_shot::showsMainPage(veltra::window_shot::grab(window_));
               },
               limit) &&
           app.Running();
  }
  QImage Grab() const { return veltra::window_shot::grab(window_); }
  void Save(const QImage& image, const std::string& name) const {
    QDir().mkpath(QStringLiteral(VELTRA_TEST_SCREENSHOT_DIR));
    image.save(QString::fromStdString(std::string(VELTRA_TEST_SCREENSHOT_DIR) + "/" + name + ".png"));
  }

  // A real click (XTEST) at a point of the program's window, where the window is now: it is
  // centred after its first frame, perhaps after it was found.
  void Click(int x, int y) {
    if (app_) {
      const auto now = veltra::window_shot::findShownWindow(display_.c_str(), app_->pid());
      if (now.id == window_.id) window_ = now;
    }
    // A click on a window that is not the active one can be taken for its activation alone.
    if (window_.id != 0)
      RunX({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(window_.id)}, scratch_);
    RealClick(window_.geometry.x() + x, window_.geometry.y() + y, 1);
  }

  std::optional<std::string> RegValue(const char* key, const char* name) {
    Ran ran = RunWine({"reg", "query", key, "/v", name}, scratch_);
    if (ran.code != 0) return std::nullopt;
    std::istringstream lines(ran.output);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match,
                            std::regex(std::string("^\\s*") + name + "\\s+REG_\\w+\\s*(.*?)\\r?$"))) {
        return match[1].str();
      }
    }
    return std::nullopt;
  }
  void SetReg(const char* key, const char* name, const char* type, const std::string& data) {
    RunWine({"reg", "add", key, "/v", name, "/t", type, "/d", data, "/f"}, scratch_);
  }
  void DeleteReg(const char* key, const char* name) {
    RunWine({"reg", "delete", key, "/v", name, "/f"}, scratch_);
  }

  // The home page as a user has it after the first start: the nodes listed, and the free-time
  // greeting, which a fresh guest gets once, closed with its Close button. It waits on what the
  // program logs, with bounds that hold on a loaded two-core machine, and keeps the window's
  // picture when the home page is not reached. Mirrored, the greeting's Close sits mirrored and
  // the log alone tells that the page is there.
  bool WaitForHome(bool mirrored = false) {
    if (ReachHome(mirrored)) return true;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string("wait_for_home_failed_") + (test ? test->name() : "unknown");
    Save(Grab(), name);
    // And the whole screen: what else is shown may be what took the clicks.
    if (QScreen* screen = QGuiApplication::primaryScreen())
      Save(screen->grabWindow(0).toImage(), name + "_screen");
    return false;
  }
  bool LogHas(const char* line) const { return Log().find(line) != std::string::npos; }
  bool ReachHome(bool mirrored) {
    if (!WaitForNodes()) return false;
    if (!WaitFor([&] { return LogHas("Dialog shown: rewardDialog") || LogHas("Free time: nothing granted"); },
                 120s)) {
      return false;
    }
    if (LogHas("Dialog shown: rewardDialog")) {
      // The click may come before the dialog's first frame: it is tried until the dialog closes.
      // Under load a click now and then never reaches the window; from the third try on, the
      // window is made the active one first, and the last tries press Esc, which closes it too.
      for (int attempt = 0; attempt < 6 && !LogHas("Dialog closed: rewardDialog"); ++attempt) {
        if (!mirrored) WaitFor([&] { return veltra::window_shot::showsMainPageUnderDialog(Grab()); }, 20s);
        if (attempt >= 2) {
          RunX({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(window_.id)}, scratch_);
        }
        if (attempt >= 4) {
          RunX({"/usr/bin/xdotool", "key", "Escape"}, scratch_);
        } else {
          Click(mirrored ? 500 - kGreetingClose.x() : kGreetingClose.x(), kGreetingClose.y());
        }
        WaitFor([&] { return LogHas("Dialog closed: rewardDialog"); }, 10s);
      }
      if (!LogHas("Dialog closed: rewardDialog")) return false;
    }
    return mirrored || WaitFor([&] { return veltra::window_shot::showsMainPage(Grab()); }, 60s);
  }

  // A click on the connect button (it spans the page's middle in either direction), then the wait
  // until the core listens and the per-user proxy values point at it.
  bool ConnectAndWait(bool mirrored = false) {
    // A click that a loaded desktop drops starts nothing: it is made again until the connect starts
    // (which it does within a second or two; a second click on a started connect would stop it).
    const std::size_t starts = Count(Log(), "Starting VPN: preparing");
    for (int attempt = 0; attempt < 3; ++attempt) {
      Click(mirrored ? 500 - kConnect.x() : kConnect.x(), kConnect.y());
      if (WaitFor([&] { return Count(Log(), "Starting VPN: preparing") > starts; }, 45s)) break;
    }
    const std::string core = "127.0.0.1:" + std::to_string(proxyPort_);
    return WaitFor(
        [&] {
          return Listening(proxyPort_) &&
                 RegValue(kProxyKey, "ProxyEnable") == std::optional<std::string>("0x1") &&
                 RegValue(kProxyKey, "ProxyServer").value_or("").find(core) != std::string::npos;
        },
        90s);
  }
  std::string ProxyState() {
    return "ProxyEnable " + RegValue(kProxyKey, "ProxyEnable").value_or("<none>") + ", ProxyServer " +
           RegValue(kProxyKey, "ProxyServer").value_or("<none>") + ", core " +
           (Listening(proxyPort_) ? "listening" : "not listening");
  }

  // The node list is there once the guest sign-in has a token and the list has been asked for.
  bool WaitForNodes() {
    return WaitFor(
        [&] {
          return AppData().value("token", nlohmann::json()).is_string() &&
                 !AppData()["token"].get<std::string>().empty() && LogHas("Node list loaded:");
        },
        120s);
  }

  // A steady download (about 320 kB/s from a loopback source of the test's own) through the core's
  // mixed port, for about `span`; answers the bytes that arrived.
  size_t MoveTrafficThroughTheCore(std::chrono::seconds span) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::close(listener);
      return 0;
    }
    const int sourcePort = ntohs(address.sin_port);
    std::thread source([listener, span] {
      timeval wait{10, 0};
      ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
      int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) return;
      char request[2048];
      (void)::recv(peer, request, sizeof(request), 0);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      ::send(peer, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string chunk(16 * 1024, 'v');
      const auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) {
        if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(50ms);
      }
      ::close(peer);
    });
    size_t received = 0;
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    address.sin_port = htons(static_cast<uint16_t>(proxyPort_));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      const std::string request = "GET http://127.0.0.1:" + std::to_string(sourcePort) +
                                  "/steady HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[16384];
      for (ssize_t n; (n = ::recv(s, buffer, sizeof(buffer), 0)) > 0;) received += static_cast<size_t>(n);
    }
    ::close(s);
    source.join();
    ::close(listener);
    return received;
  }

  // WM_CLOSE to the program's window, posted by a Windows program of the tests, as the system asks
  // a program to close.
  // A loaded Wine now and then fails to start the helper itself (exit 1, or none): it is tried again.
  void CloseWindow() {
    Ran posted;
    for (int attempt = 0; attempt < 3; ++attempt) {
      posted = RunWine({wineWindowsPath(VELTRA_TEST_POST_CLOSE)}, scratch_);
      if (posted.code == 0 || posted.code == 2 || posted.code == 3) break;
    }
    EXPECT_EQ(posted.code, 0) << "no window of the program to close";
  }

  // A press and release the way a person clicks (XTEST, with time between them: Wine's tray icons
  // miss a click whose release comes at once).
  void RealClick(int x, int y, int button) {
    RunX({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}, scratch_);
    std::this_thread::sleep_for(300ms);
    RunX({"/usr/bin/xdotool", "mousedown", std::to_string(button)}, scratch_);
    std::this_thread::sleep_for(200ms);
    RunX({"/usr/bin/xdotool", "mouseup", std::to_string(button)}, scratch_);
  }

  // Visible windows (id, geometry) found by an xdotool search.
  std::vector<std::pair<std::string, QRect>> VisibleWindows(const std::vector<std::string>& search) {
    std::vector<std::string> argv{"/usr/bin/xdotool", "search", "--onlyvisible"};
    argv.insert(argv.end(), search.begin(), search.end());
    std::vector<std::pair<std::string, QRect>> found;
    std::istringstream ids(RunX(argv, scratch_).output);
    for (std::string id; std::getline(ids, id);) {
      if (id.empty()) continue;
      const std::string shell =
          RunX({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, scratch_).output;
      std::map<std::string, int> value;
      std::istringstream lines(shell);
      for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) value[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
      }
      found.push_back({id, QRect(value["X"], value["Y"], value["WIDTH"], value["HEIGHT"])});
    }
    return found;
  }

  // The icons that Wine's explorer docks in the tray host's panel.
  std::vector<std::pair<std::string, QRect>> TrayIcons() {
    std::vector<std::pair<std::string, QRect>> icons;
    for (const auto& [id, box] : VisibleWindows({"--classname", "explorer.exe"})) {
      if (box.width() <= 64 && box.height() <= 64 && box.width() >= 8) icons.push_back({id, box});
    }
    return icons;
  }
  // The running program's icon: one docked since it started. A killed program's icon stays in the
  // panel (Wine's explorer, as Windows, drops it only once the pointer passes over it), and a click
  // on it opens no menu.
  std::optional<QRect> OwnTrayIcon() {
    std::optional<QRect> icon;
    WaitFor(
        [&] {
          for (const auto& [id, box] : TrayIcons()) {
            if (iconsBeforeLaunch_.count(id) == 0) icon = box;
          }
          return icon.has_value();
        },
        30s);
    return icon;
  }

  // The program's icon, docked by Wine in the tray host's panel: a right click opens the program's
  // menu (Show, Exit), whose last item is clicked.
  // A loaded desktop can drop a click on the icon or on the menu (the menu then closes, or is not
  // drawn yet): the menu is opened and its Exit clicked again until the program says it exits.
  bool ExitThroughTheTray() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::optional<QRect> icon = OwnTrayIcon();
      if (!icon) return false;
      RealClick(icon->center().x(), icon->center().y(), 3);
      std::optional<QRect> menu;
      WaitFor(
          [&] {
            for (const auto& [id, box] : VisibleWindows({"--pid", std::to_string(app_->pid())})) {
              if (box.size() != window_.geometry.size() && box.width() > 40 && box.height() > 30) menu = box;
            }
            return menu.has_value();
          },
          30s);
      if (!menu) continue;
      RealClick(menu->center().x(), menu->bottom() - 12, 1);
      if (WaitFor([&] { return Log().find("exitApp: stopping what runs") != std::string::npos; }, 15s)) {
        return true;
      }
    }
    // What the tray and the menu were for the failure's message: the whole screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
      Save(screen->grabWindow(0).toImage(),
           std::string("exit_through_tray_failed_") + (test ? test->name() : "unknown"));
    }
    return false;
  }

  std::string display_;
  std::string httpOrigin_;
  fs::path scratch_;
  fs::path install_;
  fs::path prefs_;
  fs::path ca_;
  int proxyPort_ = 0;
  int controllerPort_ = 0;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<Process> app_;
  veltra::window_shot::ShownWindow window_;
  // The tray's icons (window ids) before the program's start.
  std::set<std::string> iconsBeforeLaunch_;
};

TEST_F(WindowsApp, ShowsTheMainPageSignedInAsAGuestAndSealsTheTokenWithDpapi) {
  WriteAppData({{"currentLocale", "en"}, {"proxyPort", std::to_string(proxyPort_)}});
  app_ = Launch();
  ASSERT_TRUE(app_->started());
  ASSERT_TRUE(WaitForMainPage(*app_)) << Output() << "\n" << Logs();
  EXPECT_EQ(window_.geometry.size(), QSize(500, 700));
  // The node list of the backend, after the guest sign-in.
  ASSERT_TRUE(WaitFor(
      [&] {
        return AppData().value("token", nlohmann::json()).is_string() &&
               !AppData()["token"].get<std::string>().empty();
      },
      60s))
      << Logs();
  ASSERT_TRUE(WaitForHome()) << Logs();
  Save(Grab(), "windows_app_main_page_en");
  const std::string token = AppData()["token"].get<std::string>();
  // sealed:v1: then the base64 of a DPAPI blob, which begins with its version, 1 (Windows then
  // names its provider, Wine its own marker).
  EXPECT_EQ(token.rfind("sealed:v1:AQAAA", 0), 0u) << token.substr(0, 16);
  EXPECT_GT(token.size(), 100u);
}

// What a user's connect changes: the per-user proxy values point at the core while connected and
// are what they were after the disconnect, the traffic figures move, and the program ends with 0.
TEST_F(WindowsApp, ConnectsInProcessAndThroughTheServiceAndTheDisconnectRestoresTheRegistry) {
  struct Case {
    const char* name;
    bool service;
  };
  for (const Case& c : {Case{"in-process", false}, Case{"through the service", true}}) {
    SCOPED_TRACE(c.name);
    SetReg(kProxyKey, "ProxyEnable", "REG_DWORD", "0");
    SetReg(kProxyKey, "ProxyServer", "REG_SZ", "corp.example:3128");
    if (c.service) {
      Ran installed =
          RunWine({wineWindowsPath(install_ / "veltra_helper_service.exe"), "install"}, scratch_, 120s);
      ASSERT_EQ(installed.code, 0) << installed.output;
    }
    WriteAppData({{"currentLocale", "en"}, {"proxyPort", std::to_string(proxyPort_)}});
    // The install folder serves as the runtime folder; its access list (under Wine, its mode)
    // is the installer's and must stay so.
    const fs::perms installAccess = fs::status(install_).permissions();
    app_ = Launch(c.service ? "service" : "ffi");
    ASSERT_TRUE(WaitForMainPage(*app_)) << Output(c.service ? "service" : "ffi") << "\n" << Logs();
    ASSERT_TRUE(WaitForHome()) << Logs();
    const QImage before = Grab();
    ASSERT_TRUE(ConnectAndWait()) << ProxyState() << "\n" << Logs();
    EXPECT_EQ(fs::status(install_).permissions(), installAccess)
        << "the program's folder's access list was rewritten";
    if (c.service) {
      const std::string serviceLog = ReadFile(install_ / "veltra-helper.log");
      EXPECT_NE(serviceLog.find("start"), std::string::npos) << serviceLog;
      EXPECT_EQ(Log().find("service unavailable"), std::string::npos) << Logs();
    }
    // A steady download through the core's port: the figures on the home page follow it.
    const QImage idle = Grab();
    size_t moved = 0;
    std::thread download([&] { moved = MoveTrafficThroughTheCore(std::chrono::seconds(5)); });
    std::this_thread::sleep_for(3s);  // the figures are a second's rate, refreshed each second
    const QImage busy = Grab();
    download.join();
    EXPECT_GT(moved, 500u * 1024u) << "the core relayed too little";
    Save(busy, std::string("windows_app_connected_") + (c.service ? "service" : "in_process"));
    EXPECT_NE(idle.copy(kTrafficArea), busy.copy(kTrafficArea)) << "the traffic figures did not move";
    EXPECT_NE(before.copy(kConnectArea), busy.copy(kConnectArea))
        << "the connect button still shows disconnected";

    Click(kConnect.x(), kConnect.y());
    ASSERT_TRUE(WaitFor(
        [&] { return RegValue(kProxyKey, "ProxyServer") == std::optional<std::string>("corp.example:3128"); },
        60s))
        << RegValue(kProxyKey, "ProxyServer").value_or("<none>") << "\n"
        << Logs();
    EXPECT_EQ(RegValue(kProxyKey, "ProxyEnable"), std::optional<std::string>("0x0"));
    EXPECT_TRUE(WaitFor([&] { return !Listening(proxyPort_); }, 20s)) << "the core still listens";
    CloseWindow();
    EXPECT_TRUE(app_->Wait(60s)) << "the program did not end\n" << Logs();
    EXPECT_EQ(app_->exitCode(), 0) << Output(c.service ? "service" : "ffi");
    if (c.service) {
      Ran removed =
          RunWine({wineWindowsPath(install_ / "veltra_helper_service.exe"), "uninstall"}, scratch_, 120s);
      EXPECT_EQ(removed.code, 0) << removed.output;
    }
  }
}

// Both ways out while connected: the core stops, the proxy values are put back, exit code 0.
TEST_F(WindowsApp, ExitsThroughTheTrayAndThroughWmCloseWithTheCoreStoppedAndTheProxyRestored) {
  struct Case {
    const char* name;
    bool tray;
  };
  for (const Case& c : {Case{"the tray's Exit", true}, Case{"WM_CLOSE", false}}) {
    SCOPED_TRACE(c.name);
    SetReg(kProxyKey, "ProxyEnable", "REG_DWORD", "0");
    SetReg(kProxyKey, "ProxyServer", "REG_SZ", "corp.example:3128");
    WriteAppData({{"currentLocale", "en"}, {"proxyPort", std::to_string(proxyPort_)}});
    app_ = Launch(c.tray ? "tray" : "close");
    ASSERT_TRUE(WaitForMainPage(*app_)) << Logs();
    ASSERT_TRUE(WaitForHome()) << Logs();
    ASSERT_TRUE(ConnectAndWait()) << ProxyState() << "\n" << Logs();
    if (c.tray) {
      ASSERT_TRUE(ExitThroughTheTray()) << "no tray icon of the program, or no Exit in its menu";
    } else {
      CloseWindow();
    }
    EXPECT_TRUE(app_->Wait(60s)) << "the program did not end";
    EXPECT_EQ(app_->exitCode(), 0) << Output(c.tray ? "tray" : "close");
    EXPECT_FALSE(Listening(proxyPort_)) << "the core outlived the program";
    EXPECT_EQ(RegValue(kProxyKey, "ProxyServer"), std::optional<std::string>("corp.example:3128"));
    EXPECT_EQ(RegValue(kProxyKey, "ProxyEnable"), std::optional<std::string>("0x0"));
    EXPECT_NE(Log().find("App lifecycle: detached"), std::string::npos) << Logs();
  }
}

TEST_F(WindowsApp, ASecondInstanceEndsWithZeroAndShowsNoWindow) {
  WriteAppData({{"currentLocale", "en"}, {"proxyPort", std::to_string(proxyPort_)}});
  app_ = Launch();
  ASSERT_TRUE(WaitForMainPage(*app_)) << Logs();
  auto second = Launch("second", {}, false);
  ASSERT_TRUE(second->Wait(60s)) << "the second instance kept running";
  EXPECT_EQ(second->exitCode(), 0) << Output("second");
  EXPECT_EQ(veltra::window_shot::findShownWindow(display_.c_str(), second->pid()).id, 0u);
  EXPECT_TRUE(app_->Running()) << "the first instance ended";
  CloseWindow();
  EXPECT_TRUE(app_->Wait(60s)) << "the program did not end\n" << Logs() << Output();
  EXPECT_EQ(app_->exitCode(), 0);
}

// A close as the program opens the network, with its first requests under way, still ends it.
TEST_F(WindowsApp, ACloseAsTheFirstRequestsGoOutEndsTheProgram) {
  WriteAppData({{"currentLocale", "en"}, {"proxyPort", std::to_string(proxyPort_)}});
  for (int delay : {0, 150, 300, 450}) {
    SCOPED_TRACE(delay);
    app_ = Launch();
    // The local run's CA is read as the network opens.
    ASSERT_TRUE(WaitFor([&] { return LogHas("extra CA certificate"); }, 120s)) << Logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    CloseWindow();
    ASSERT_TRUE(app_->Wait(60s)) << "the program did not end\n" << Logs() << Output();
    EXPECT_EQ(app_->exitCode(), 0);
  }
}

// The settings' switch: on, the per-user Run value names the program (quoted); off, it goes.
TEST_F(WindowsApp, LaunchAtStartupWritesAndRemovesTheRunValue) {
  DeleteReg(kRunKey, "Veltra");
  WriteAppData({{"currentLocale", "en"}, {"proxyPort", std::to_string(proxyPort_)}});
  app_ = Launch();
  ASSERT_TRUE(WaitForMainPage(*app_)) << Logs();
  ASSERT_TRUE(WaitForHome()) << Logs();
  Click(kSettingsTab.x(), kSettingsTab.y());
  ASSERT_TRUE(WaitFor([&] { return LogHas("Page: setting"); }, 30s)) << Logs();
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    // A click that lands before the page's first frame changes nothing: it is tried again until
    // the saved state follows, never once the switch has moved.
    for (int attempt = 0; attempt < 4 && AppData().value("startUp", !on) != on; ++attempt) {
      Click(kStartupSwitch.x(), kStartupSwitch.y());
      WaitFor([&] { return AppData().value("startUp", !on) == on; }, 15s);
    }
    EXPECT_TRUE(WaitFor([&] { return RegValue(kRunKey, "Veltra").has_value() == on; }, 30s))
        << RegValue(kRunKey, "Veltra").value_or("<none>") << "\n"
        << Logs();
    if (on) {
      Save(Grab(), "windows_app_settings_startup_on");
      EXPECT_EQ(RegValue(kRunKey, "Veltra").value_or(""),
                "\"" + wineWindowsPath(install_ / "veltra.exe") + "\"");
    }
    // The saved state is written a moment after a change.
    EXPECT_TRUE(WaitFor([&] { return AppData().value("startUp", !on) == on; }, 10s)) << AppData().dump();
  }
  CloseWindow();
  EXPECT_TRUE(app_->Wait(60s)) << "the program did not end\n" << Logs();
  EXPECT_EQ(app_->exitCode(), 0);
}

// What is missing or broken in the install folder ends the start with a message and exit code 1,
// never a hang or a crash; a missing core only fails the connect.
TEST_F(WindowsApp, AMissingOrDamagedPartEndsWithAClearMessage) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> breakIt;
    const char* message;
  };
  const Case cases[] = {
      {"no application library", [](const fs::path& f) { fs::remove(f / "data" / "app.dll"); },
       "the application library is missing"},
      {"a damaged application library",
       [](const fs::path& f) {
         fs::remove(f / "data" / "app.dll");
         std::ofstream(f / "data" / "app.dll") << "MZ not really a library";
       },
       "the application library cannot be loaded"},
      {"no platform plugin", [](const fs::path& f) { fs::remove(f / "platforms" / "qwindows.dll"); },
       "the Qt platform plugin is missing"},
      {"a library the application needs", [](const fs::path& f) { fs::remove(f / "Qt6Widgets.dll"); },
       "the application library cannot be loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path broken = scratch_ / "broken";
    fs::remove_all(broken);
    fs::copy(install_, broken, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    c.breakIt(broken);
    std::vector<std::string> argv{kWine64, wineWindowsPath(broken / "veltra.exe")};
    Process app(argv, AppEnvironment(), scratch_ / "broken.out");
    ASSERT_TRUE(app.Wait(60s)) << "a hang";
    EXPECT_EQ(app.exitCode(), 1) << ReadFile(scratch_ / "broken.out");
    EXPECT_NE(ReadFile(scratch_ / "broken.out").find(c.message), std::string::npos)
        << ReadFile(scratch_ / "broken.out");
  }
}

// The saved state on a full disk: the sign-in's save fails and is logged, and the state on
// disk stays byte for byte what it was (no empty file in its place).
TEST_F(WindowsApp, ASaveOnAFullDiskKeepsTheSavedStateAndIsLogged) {
  veltra::test::SmallDisk disk(scratch_ / "full");
  if (!disk.available()) GTEST_SKIP() << "no small file system to fill here";
  prefs_ = disk.folder();
  WriteAppData(
      {{"currentLocale", "en"}, {"installDay", "2025-01-02"}, {"proxyPort", std::to_string(proxyPort_)}});
  const std::string before = ReadFile(prefs_ / "preferences.json");
  ASSERT_FALSE(before.empty());
  disk.fill();
  app_ = Launch();
  ASSERT_TRUE(app_->started());
  ASSERT_TRUE(WaitFor([&] { return Log().find("ERROR saveAppData failed") != std::string::npos; }, 180s))
      << Output() << "\n"
      << Logs();
  EXPECT_EQ(ReadFile(prefs_ / "preferences.json"), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(prefs_)) ++entries;
  EXPECT_EQ(entries, 2u) << "only the state and the filler";
}

TEST_F(WindowsApp, WithoutTheCoreLibraryAConnectFailsAndSaysSo) {
  fs::remove(install_ / "clash_ffi.dll");
  WriteAppData({{"currentLocale", "en"}, {"proxyPort", std::to_string(proxyPort_)}});
  app_ = Launch();
  ASSERT_TRUE(WaitForMainPage(*app_)) << Logs();
  ASSERT_TRUE(WaitForHome()) << Logs();
  Click(kConnect.x(), kConnect.y());
  EXPECT_TRUE(WaitFor([&] { return Log().find("VPN start") != std::string::npos; }, 60s)) << Logs();
  // The log names the library it looked for.
  EXPECT_NE(Log().find("failed to load clash_ffi.dll"), std::string::npos) << Logs();
  std::this_thread::sleep_for(1s);
  Save(Grab(), "windows_app_no_core");
  EXPECT_FALSE(Listening(proxyPort_));
  EXPECT_TRUE(app_->Running()) << Output();
  CloseWindow();
  EXPECT_TRUE(app_->Wait(60s)) << "the program did not end\n" << Logs();
  EXPECT_EQ(app_->exitCode(), 0);
}

// Alt+F4 by real key input is the user's close: the window hides as its close button does and the
// connection stays; the tray brings it back, and the tray's Exit still ends everything.
TEST_F(WindowsApp, AltF4HidesTheWindowAndKeepsTheConnectionWhileTheTraysExitEndsIt) {
  const auto mainWindowShown = [&] {
    const veltra::window_shot::ShownWindow shown =
        veltra::window_shot::findShownWindow(display_.c_str(), app_->pid());
    return shown.id != 0 && shown.geometry.size() == QSize(500, 700);
  };
  for (const char* locale : {"en", "ar"}) {
    SCOPED_TRACE(locale);
    SetReg(kProxyKey, "ProxyEnable", "REG_DWORD", "0");
    SetReg(kProxyKey, "ProxyServer", "REG_SZ", "corp.example:3128");
    WriteAppData({{"currentLocale", locale}, {"proxyPort", std::to_string(proxyPort_)}});
    app_ = Launch(std::string("altf4-") + locale);
    const bool rtl = std::string(locale) == "ar";
    ASSERT_TRUE(WaitForMainPage(*app_, rtl)) << Logs();
    ASSERT_TRUE(WaitForHome(rtl)) << Logs();
    ASSERT_TRUE(ConnectAndWait(rtl)) << ProxyState() << "\n" << Logs();

    const std::string id = std::to_string(window_.id);
    RunX({"/usr/bin/xdotool", "windowactivate", "--sync", id}, scratch_);
    RunX({"/usr/bin/xdotool", "key", "alt+F4"}, scratch_);
    ASSERT_TRUE(WaitFor(
        [&] {
          return Log().find("close of the window by the user") != std::string::npos ||
                 Log().find("close request of the system") != std::string::npos;
        },
        30s))
        << "Alt+F4 reached no close handler\n"
        << Logs();
    EXPECT_EQ(Log().find("exitApp"), std::string::npos) << Logs();
    EXPECT_TRUE(WaitFor([&] { return !mainWindowShown(); }, 30s)) << "the window stayed on screen";
    EXPECT_TRUE(app_->Running()) << Output(std::string("altf4-") + locale);
    EXPECT_TRUE(Listening(proxyPort_)) << "the close dropped the connection";
    EXPECT_EQ(RegValue(kProxyKey, "ProxyEnable"), std::optional<std::string>("0x1"));

    // The tray's icon brings the window back, still connected.
    const std::optional<QRect> icon = OwnTrayIcon();
    ASSERT_TRUE(icon.has_value()) << "no tray icon of the program";
    RealClick(icon->center().x(), icon->center().y(), 1);
    ASSERT_TRUE(WaitFor(mainWindowShown, 30s)) << "the tray did not show the window again\n" << Logs();
    window_ = veltra::window_shot::findShownWindow(display_.c_str(), app_->pid());
    // Back on screen, the button still says the connection runs: red.
    EXPECT_TRUE(WaitFor(
        [&] {
          const QImage shot = Grab();
          // Beside the label, on the pill's colour.
          const QRgb button = shot.size() == QSize(500, 700) ? shot.pixel(rtl ? 50 : 150, kConnect.y()) : 0;
          return qRed(button) > 200 && qGreen(button) < 120;
        },
        20s));
    Save(Grab(), std::string("windows_app_after_alt_f4_") + locale);

    // A click on a menu that is not drawn yet selects nothing: the menu is opened again until the
    // program says that its exit began.
    for (int attempt = 0; attempt < 3 && !LogHas("exitApp: stopping"); ++attempt) {
      ASSERT_TRUE(ExitThroughTheTray()) << "no tray icon of the program, or no Exit in its menu";
      WaitFor([&] { return LogHas("exitApp: stopping"); }, 15s);
    }
    EXPECT_TRUE(app_->Wait(60s)) << "the program did not end\n" << Logs();
    EXPECT_EQ(app_->exitCode(), 0) << Output(std::string("altf4-") + locale);
    EXPECT_FALSE(Listening(proxyPort_)) << "the core outlived the program";
    EXPECT_EQ(RegValue(kProxyKey, "ProxyServer"), std::optional<std::string>("corp.example:3128"));
    EXPECT_EQ(RegValue(kProxyKey, "ProxyEnable"), std::optional<std::string>("0x0"));
  }
}

// The user's own five per-user proxy values, whatever they are, are there again after each way
// out: Stop, a kill followed by a new start, the tray's Exit. A local proxy program of the user's
// in the client's own form (on another port) is the user's, and so is a PAC address beside it.
TEST_F(WindowsApp, TheUsersOwnProxyValuesComeBackValueForValueAfterStopAKillAndTheTraysExit) {
  struct Value {
    const char* name;
    const char* type;  // nullptr: absent
    std::string data;
  };
  struct Case {
    const char* name;
    std::vector<Value> values;
  };
  const std::string pac = "http://wpad.corp.example/proxy.pac";
  const Case cases[] = {
      {"a local proxy of the user's in the client's own form",
       {{"ProxyEnable", "REG_DWORD", "1"},
        {"ProxyServer", "REG_SZ", "http=127.0.0.1:8888;https=127.0.0.1:8888;socks=127.0.0.1:8888"},
        {"ProxyOverride", "REG_SZ", "<local>;*.corp.example"},
        {"AutoConfigURL", "REG_SZ", pac},
        {"AutoDetect", "REG_DWORD", "1"}}},
      {"a PAC address with AutoDetect and an override list",
       {{"ProxyEnable", "REG_DWORD", "0"},
        {"ProxyServer", nullptr, ""},
        {"ProxyOverride", "REG_SZ", "*.corp.example;<local>"},
        {"AutoConfigURL", "REG_SZ", pac},
        {"AutoDetect", "REG_DWORD", "1"}}},
  };
  // Each value as reg.exe shows it: its name, type and data, or that it is absent. One query of
  // the whole key: a start of reg.exe costs seconds on a loaded machine, and the checks poll this.
  const auto values = [&] {
    std::string all;
    const Ran ran = RunWine({"reg", "query", kProxyKey}, scratch_);
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL", "AutoDetect"}) {
      std::string line = std::string(name) + " absent";
      std::istringstream lines(ran.code == 0 ? ran.output : std::string());
      for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_search(text, match,
                              std::regex(std::string("^\\s*(") + name + "\\s+REG_\\w+.*?)\\s*$")))
          line = match[1].str();
      }
      all += line + "\n";
    }
    return all;
  };
  // The port is free again between the kill and the next start: one from the ephemeral range
  // could go to another program's connection or port-0 server meanwhile.
  proxyPort_ = veltra::test::freeLoopbackPort();
  WriteAppData({{"currentLocale", "en"}, {"proxyPort", std::to_string(proxyPort_)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Value& v : c.values) {
      if (v.type) {
        SetReg(kProxyKey, v.name, v.type, v.data);
      } else {
        DeleteReg(kProxyKey, v.name);
      }
    }
    const std::string users = values();

    // Connect, then Stop.
    app_ = Launch("stop");
    ASSERT_TRUE(WaitForMainPage(*app_)) << Logs();
    ASSERT_TRUE(WaitForHome()) << Logs();
    ASSERT_TRUE(ConnectAndWait()) << ProxyState() << "\n" << Logs();
    Click(kConnect.x(), kConnect.y());
    EXPECT_TRUE(WaitFor([&] { return values() == users; }, 60s)) << "after Stop:\n"
                                                                 << values() << "the user had:\n"
                                                                 << users << Logs();

    // Connect, then a kill: the values stay the client's until the next start puts them back.
    ASSERT_TRUE(ConnectAndWait()) << ProxyState() << "\n" << Logs();
    ::kill(app_->pid(), SIGKILL);
    ASSERT_TRUE(app_->Wait(60s)) << "the kill did not end the program";
    EXPECT_NE(values(), users);
    app_ = Launch("after-kill");
    EXPECT_TRUE(WaitFor([&] { return values() == users; }, 120s)) << "after a kill and a new start:\n"
                                                                  << values() << "the user had:\n"
                                                                  << users << Logs();

    // Connect, then the tray's Exit.
    ASSERT_TRUE(WaitForMainPage(*app_)) << Logs();
    ASSERT_TRUE(WaitForHome()) << Logs();
    ASSERT_TRUE(ConnectAndWait()) << ProxyState() << "\n" << Logs();
    for (int attempt = 0; attempt < 3 && !LogHas("exitApp: stopping"); ++attempt) {
      ASSERT_TRUE(ExitThroughTheTray()) << "no tray icon of the program, or no Exit in its menu";
      WaitFor([&] { return LogHas("exitApp: stopping"); }, 15s);
    }
    EXPECT_TRUE(app_->Wait(60s)) << "the program did not end\n" << Logs();
    EXPECT_EQ(app_->exitCode(), 0) << Output("after-kill");
    EXPECT_EQ(values(), users) << "after the tray's Exit; the user had:\n" << users << Logs();
  }
}

}  // namespace
