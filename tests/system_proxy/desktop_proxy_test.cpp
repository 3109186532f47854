// The desktop's proxy settings (gsettings over a session bus of the test's own, kept by dconf) as
// the real Linux client leaves them: the runner on a desktop with a window manager and a tray host,
// the local backend and the stand-in core, driven by real input (xdotool). Whatever the user had
// set must be there afterwards, value for value, however the client ends; and while connected the
// system proxy must name where the core listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veltra/test/child_process.h"
#include "veltra/test/local_backend_origins.h"
#include "veltra/test/ports.h"
#include "veltra/test/x_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltra::test::ChildProcess;

const std::string kProxy = "org.gnome.system.proxy";

// Places on the 500 x 700 window (its own coordinates).
struct Point {
  int x;
  int y;
};
const Point kGreetingClose{168, 490};  // "Close" of the first start's free-time dialog
const Point kConnect{300, 187};
// The node list's rows, top to bottom, all sections collapsed: the local backend's nodes in order.
Point nodeRow(int index) { return {250, 336 + 56 * index}; }
constexpr int kClashNodeRow = 0;    // United States, a Clash document
constexpr int kSingBoxNodeRow = 3;  // Singapore, a sing-box document

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t found = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++found;
  return found;
}

bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(s);
  return ok;
}

struct Ran {
  int code = -1;
  std::string output;
};

// Runs a program to its end with the environment given on top of this one's.
Ran runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const fs::path& scratch, std::chrono::milliseconds limit = 30s) {
  const fs::path output = scratch / "run.out";
  ChildProcess child(argv, env, output.string());
  Ran ran;
  if (!child.started() || !child.Wait(limit)) return ran;
  ran.code = child.exitCode();
  ran.output = readFile(output);
  return ran;
}

// A session bus of the test's own on which only dconf can be started, so gsettings keeps its
// values in a dconf database below the test's folder, as on a user's desktop.
class PrivateBus {
 public:
  PrivateBus(const fs::path& folder, const std::map<std::string, std::string>& env) {
    fs::create_directories(folder / "services");
    std::ofstream(folder / "services" / "ca.desrt.dconf.service")
        << "[D-BUS Service]\nName=ca.desrt.dconf\nExec=/usr/libexec/dconf-service\n";
    const fs::path socket = folder / "bus";
    std::ofstream(folder / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string() << "</listen><auth>EXTERNAL</auth><servicedir>" << (folder / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork",
                                 "--config-file=" + (folder / "bus.conf").string()},
        env, (folder / "dbus.out").string());
    if (daemon_->started() && waitFor([&] { return fs::exists(socket); }, 20s)) {
      address_ = "unix:path=" + socket.string();
    }
    log_ = folder / "dbus.out";
  }
  const std::string& address() const { return address_; }
  std::string problem() const { return "the session bus did not start: " + readFile(log_); }

 private:
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  fs::path log_;
};

// One user's proxy settings: key ("schema key") to the value as gsettings prints it.
using Values = std::map<std::string, std::string>;

// A local proxy program of the user's on 127.0.0.1 in the client's own form (one host and port
// for all three schemes), on another port, with a PAC address and an ignore list kept beside it.
Values localProxyOfTheUsers(int port) {
  Values v = {{kProxy + " mode", "'manual'"},
              {kProxy + " autoconfig-url", "'http://wpad.corp.example/proxy.pac'"},
              {kProxy + " ignore-hosts", "['localhost', '127.0.0.0/8', '*.corp.example']"}};
  for (const char* scheme : {".http", ".https", ".socks"}) {
    v[kProxy + scheme + " host"] = "'127.0.0.1'";
    v[kProxy + scheme + " port"] = std::to_string(port);
  }
  return v;
}

// A PAC address found automatically, with an ignore list and a host kept for manual use.
Values pacOfTheUsers() {
  return {{kProxy + " mode", "'auto'"},
          {kProxy + " autoconfig-url", "'http://wpad.corp.example/proxy.pac'"},
          {kProxy + " ignore-hosts", "['localhost', '*.corp.example', '10.0.0.0/8']"},
          {kProxy + ".http host", "'corp-proxy.example'"},
          {kProxy + ".http port", "3128"}};
}

// A plain HTTP server on loopback that answers every request with one short body.
class Origin {
 public:
  Origin() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int peer = ::accept(listener_, nullptr, nullptr);
        if (peer < 0) return;
        char request[4096];
        (void)::recv(peer, request, sizeof(request), 0);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nfrom the site";
        ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(peer);
      }
    });
  }
  ~Origin() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A GET of the origin through an HTTP proxy at host:port; the answer, or what went wrong.
std::string fetchThrough(const std::string& host, int port, int originPort) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval wait{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ::close(s);
    return "not an address: " + host;
  }
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(s);
    return "refused at " + host + ":" + std::to_string(port);
  }
  const std::string request = "GET http://127.0.0.1:" + std::to_string(originPort) +
                              "/page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(s, buffer, sizeof(buffer), 0)) > 0;)
    answer.append(buffer, static_cast<size_t>(n));
  ::close(s);
  return answer;
}

class DesktopProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/dbus-daemon") ||
        !fs::exists("/usr/bin/gsettings") || !fs::exists("/usr/libexec/dconf-service")) {
      GTEST_SKIP() << "needs Xvfb, dbus-daemon, gsettings and dconf (scripts/install-deps.sh)";
    }
    std::string pattern = (fs::temp_directory_path() / "veltra-desktop-proxy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    for (const char* sub : {"home/.config", "xdg-run", "prefs", "run", "bus", "tls"})
      fs::create_directories(scratch_ / sub);
    fs::permissions(scratch_ / "xdg-run", fs::perms::owner_all);
    session_ = {{"HOME", (scratch_ / "home").string()},
                {"XDG_CONFIG_HOME", (scratch_ / "home/.config").string()},
                {"XDG_RUNTIME_DIR", (scratch_ / "xdg-run").string()}};
    bus_ = std::make_unique<PrivateBus>(scratch_ / "bus", session_);
    ASSERT_FALSE(bus_->address().empty()) << bus_->problem();
    session_["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    session_["GSETTINGS_BACKEND"] = "dconf";
    // The bus is real: the value written is the value read back by another process.
    ASSERT_EQ(gsettings({"set", kProxy, "mode", "'manual'"}).code, 0);
    ASSERT_EQ(gsettings({"get", kProxy, "mode"}).output, "'manual'\n")
        << "gsettings does not keep its values";

    desktop_ = std::make_unique<veltra::test::XDesktop>();
    ASSERT_TRUE(desktop_->ok()) << desktop_->problem();

    proxyPort_ = veltra::test::freeLoopbackPort();
    documentPort_ = veltra::test::freeLoopbackPort();
    while (documentPort_ == proxyPort_) documentPort_ = veltra::test::freeLoopbackPort();
    const fs::path backendOut = scratch_ / "backend.out";
    backend_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{VELTRA_TEST_LOCAL_BACKEND, "--http-port", "0", "--https-port", "0",
                                 "--tls-dir", (scratch_ / "tls").string(), "--latest-app-build", "0",
                                 "--controller",
                                 "127.0.0.1:" + std::to_string(veltra::test::freeLoopbackPort()),
                                 "--mixed-port", std::to_string(documentPort_)},
        std::map<std::string, std::string>{}, backendOut.string());
    veltra::test::LocalBackendOrigins origins;
    ASSERT_TRUE(waitFor(
        [&] {
          origins = veltra::test::readLocalBackendOrigins(backendOut.string());
          return origins.complete();
        },
        60s))
        << readFile(backendOut);
    ca_ = origins.ca;

    // The runner's layout: the program, its data folder, the core library and the settings.
    const fs::path run = scratch_ / "run";
    fs::copy_file(VELTRA_TEST_RUNNER, run / "veltra");
    fs::permissions(run / "veltra", fs::perms::owner_all);
    fs::create_directory_symlink(VELTRA_TEST_RUNNER_DATA, run / "data");
    fs::copy_file(VELTRA_TEST_STANDIN_CORE, run / "libclash_ffi.so");
    std::ofstream(run / "veltra_settings.json") << veltra::test::clientSettingsFor(origins);
    std::ofstream(scratch_ / "prefs" / "preferences.json")
        << R"({"app_data": {"currentLocale": "en", "proxyPort": ")" << proxyPort_ << R"("}})";
  }

  void TearDown() override {
    app_.reset();
    backend_.reset();
    desktop_.reset();
    bus_.reset();
    if (!scratch_.empty()) {
      std::error_code ignored;
      fs::remove_all(scratch_, ignored);
    }
  }

  Ran gsettings(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, session_, scratch_);
  }
  // Every key of the proxy schemas, as gsettings lists them.
  std::string snapshot() { return gsettings({"list-recursively", kProxy}).output; }
  std::string value(const std::string& schema, const std::string& key) {
    std::string text = gsettings({"get", schema, key}).output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The user's settings: every proxy key at its default but the ones given.
  void setUsers(const Values& values) {
    for (const char* schema : {"", ".http", ".https", ".socks", ".ftp"})
      ASSERT_EQ(gsettings({"reset-recursively", kProxy + schema}).code, 0);
    for (const auto& [key, v] : values) {
      const std::string schema = key.substr(0, key.find(' '));
      ASSERT_EQ(gsettings({"set", schema, key.substr(key.find(' ') + 1), v}).code, 0) << key;
    }
  }

  // ---- the client ----

  void launch() {
    std::error_code ignored;
    fs::remove_all(scratch_ / "run" / "log", ignored);  // each start's own log
    std::map<std::string, std::string> env = session_;
    env.insert({{"DISPLAY", desktop_->display()},
                {"QT_QPA_PLATFORM", "xcb"},
                {"QT_SCALE_FACTOR", "1"},
                {"VELTRA_EXTRA_CA_FILE", ca_},
                {"VELTRA_PREFS_DIR", (scratch_ / "prefs").string()}});
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{(scratch_ / "run" / "veltra").string()},
                                          env, (scratch_ / "app.out").string());
    ASSERT_TRUE(app_->started());
  }
  std::string log() const { return readFile(scratch_ / "run" / "log" / "app.log"); }
  bool logHas(const std::string& line) const { return log().find(line) != std::string::npos; }
  std::string logs() const { return log() + "\n---- program output ----\n" + readFile(scratch_ / "app.out"); }

  Ran xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, {{"DISPLAY", desktop_->display()}}, scratch_);
  }
  struct Box {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::vector<Box> visibleWindows() {
    std::vector<Box> found;
    std::istringstream ids(xdotool({"search", "--onlyvisible", "--pid", std::to_string(app_->pid())}).output);
    for (std::string id; std::getline(ids, id);) {
      if (id.empty()) continue;
      Box box{id};
      std::istringstream lines(xdotool({"getwindowgeometry", "--shell", id}).output);
      for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const int v = std::atoi(line.c_str() + eq + 1);
        const std::string name = line.substr(0, eq);
        if (name == "X") box.x = v;
        if (name == "Y") box.y = v;
        if (name == "WIDTH") box.width = v;
        if (name == "HEIGHT") box.height = v;
      }
      found.push_back(box);
    }
    return found;
  }
  std::optional<Box> mainWindow() {
    for (const Box& b : visibleWindows())
      if (b.width == 500 && b.height == 700) return b;
    return std::nullopt;
  }
  // A click at a point of the main window, through the X server's input.
  void click(Point at) {
    const std::optional<Box> window = mainWindow();
    ASSERT_TRUE(window.has_value()) << "the window is not shown";
    xdotool({"windowactivate", "--sync", window->id});
    xdotool({"mousemove", "--window", window->id, std::to_string(at.x), std::to_string(at.y), "click", "1"});
  }

  // The home page as a user has it: the nodes listed and the first start's greeting closed.
  bool reachHome() {
    if (!waitFor([&] { return !app_->Running() || (logHas("Node list loaded:") && mainWindow()); }, 120s))
      return false;
    if (!waitFor([&] { return logHas("Dialog shown: rewardDialog") || logHas("Free time: nothing granted"); },
                 60s))
      return false;
    // A click before the dialog's first frame misses it: tried until the dialog says it closed.
    for (int attempt = 0;
         attempt < 6 && logHas("Dialog shown: rewardDialog") && !logHas("Dialog closed: rewardDialog");
         ++attempt) {
      if (attempt >= 4) {
        xdotool({"key", "Escape"});
      } else {
        click(kGreetingClose);
      }
      waitFor([&] { return logHas("Dialog closed: rewardDialog"); }, 5s);
    }
    return app_->Running() &&
           (!logHas("Dialog shown: rewardDialog") || logHas("Dialog closed: rewardDialog"));
  }

  // The system proxy names the port setting and the core listens there.
  bool applied() {
    return value(kProxy, "mode") == "'manual'" &&
           value(kProxy + ".http", "port") == std::to_string(proxyPort_) &&
           value(kProxy + ".socks", "port") == std::to_string(proxyPort_);
  }
  // A tap (the connect button, or a node's row) that starts a connect, then the wait until it is up.
  bool connectWith(Point at) {
    const std::size_t starts = count(log(), "Starting VPN: preparing");
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(at);
      if (waitFor([&] { return count(log(), "Starting VPN: preparing") > starts; }, 30s)) break;
    }
    return waitFor([&] { return applied() && logHas("System proxy applied successfully"); }, 60s);
  }
  bool connect() { return connectWith(kConnect); }
  bool valuesBecome(const std::string& expected, std::chrono::milliseconds limit = 30s) {
    return waitFor([&] { return snapshot() == expected; }, limit);
  }

  // The tray icon's menu, "Show", a separator, "Exit": its last item.
  bool exitThroughTheTray() {
    std::optional<Box> icon;
    for (const Box& b : visibleWindows())
      if (b.width > 0 && b.width <= 64 && b.height <= 64) icon = b;
    if (!icon) return false;
    xdotool({"mousemove", std::to_string(icon->x + icon->width / 2),
             std::to_string(icon->y + icon->height / 2), "click", "3"});
    std::optional<Box> menu;
    waitFor(
        [&] {
          for (const Box& b : visibleWindows())
            if (b.width > 64 && b.width < 400 && b.height > 30 && b.height < 200) menu = b;
          return menu.has_value();
        },
        20s);
    if (!menu) return false;
    xdotool({"mousemove", std::to_string(menu->x + menu->width / 2),
             std::to_string(menu->y + menu->height - 12), "click", "1"});
    return true;
  }
  void killHard() {
    ::kill(app_->pid(), SIGKILL);
    ASSERT_TRUE(app_->Wait(30s));
    ASSERT_EQ(app_->exitCode(), 128 + SIGKILL);
  }

  fs::path scratch_;
  std::map<std::string, std::string> session_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<veltra::test::XDesktop> desktop_;
  std::unique_ptr<ChildProcess> backend_;
  std::unique_ptr<ChildProcess> app_;
  std::string ca_;
  int proxyPort_ = 0;
  int documentPort_ = 0;
};

// Connect and Stop, the tray's Exit, and a kill followed by a new start: afterwards every key
// holds the user's value again.
TEST_F(DesktopProxy, TheUsersOwnSettingsComeBackValueForValueAfterStopTrayExitAndAKill) {
  struct Case {
    const char* what;
    Values users;
  };
  const Case cases[] = {
      {"a local proxy of the user's in the client's own form", localProxyOfTheUsers(8888)},
      {"a PAC address with an ignore list", pacOfTheUsers()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setUsers(c.users);
    const std::string users = snapshot();

    // Connect, then Stop.
    launch();
    ASSERT_TRUE(reachHome()) << logs();
    ASSERT_TRUE(connect()) << snapshot() << logs();
    ASSERT_TRUE(listening(proxyPort_)) << "the core does not listen where the proxy points";
    click(kConnect);
    EXPECT_TRUE(valuesBecome(users)) << "after Stop:\n"
                                     << snapshot() << "\nthe user had:\n"
                                     << users << logs();

    // Connect, then the process is killed: the values stay ours until the next start puts the
    // user's back.
    ASSERT_TRUE(connect()) << snapshot() << logs();
    killHard();
    EXPECT_TRUE(applied()) << snapshot();
    launch();
    EXPECT_TRUE(valuesBecome(users, 60s)) << "after a kill and a new start:\n"
                                          << snapshot() << "\nthe user had:\n"
                                          << users << logs();

    // Connect, then the tray's Exit.
    ASSERT_TRUE(reachHome()) << logs();
    ASSERT_TRUE(connect()) << snapshot() << logs();
    ASSERT_TRUE(exitThroughTheTray()) << "no tray icon, or no menu on it";
    ASSERT_TRUE(app_->Wait(60s)) << "the tray's Exit did not end the client";
    EXPECT_EQ(app_->exitCode(), 0) << logs();
    EXPECT_EQ(snapshot(), users) << "after the tray's Exit; the user had:\n" << users << logs();
  }
}

// After a crash the user points the desktop at a local proxy of their own, in the client's own
// form: the next start leaves it, and forgets the backup of the crashed run.
TEST_F(DesktopProxy, AProxyTheUserSetsBetweenACrashAndTheNextStartIsLeftAsItIs) {
  setUsers(pacOfTheUsers());
  launch();
  ASSERT_TRUE(reachHome()) << logs();
  ASSERT_TRUE(connect()) << snapshot() << logs();
  killHard();
  setUsers(localProxyOfTheUsers(8888));
  const std::string users = snapshot();
  launch();
  ASSERT_TRUE(waitFor([&] { return logHas("System proxy was changed since an earlier run"); }, 60s))
      << logs();
  EXPECT_EQ(snapshot(), users);
  ASSERT_TRUE(reachHome()) << logs();
  app_->Terminate();  // the orderly exit, with nothing applied
  ASSERT_TRUE(app_->Wait(60s));
  EXPECT_EQ(app_->exitCode(), 0) << logs();
  EXPECT_EQ(snapshot(), users);
}

// Where the client points the system proxy, the core listens, whichever dialect the node's
// document is in: the documents listen on a port of their own, the setting names another.
TEST_F(DesktopProxy, AFetchThroughTheAddressInTheSystemProxyGoesThroughTheCoreInBothDialects) {
  setUsers({});
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  launch();
  ASSERT_TRUE(reachHome()) << logs();
  struct Case {
    const char* dialect;
    int row;
    bool singBox;
  };
  for (const Case& c : {Case{"Clash", kClashNodeRow, false}, Case{"sing-box", kSingBoxNodeRow, true}}) {
    SCOPED_TRACE(c.dialect);
    ASSERT_TRUE(connectWith(nodeRow(c.row))) << snapshot() << logs();
    // The document the core got (its copy in the runtime folder) is of the dialect meant.
    const std::string document = readFile(scratch_ / "run" / "config.json");
    EXPECT_EQ(document.find("\"route\"") != std::string::npos, c.singBox) << document;
    const std::string host = value(kProxy + ".http", "host");
    ASSERT_EQ(host.size() > 2 ? host.front() : ' ', '\'') << host;
    const std::string answer = fetchThrough(host.substr(1, host.size() - 2),
                                            std::stoi(value(kProxy + ".http", "port")), origin.port());
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer << "\n" << logs();
    EXPECT_NE(answer.find("from the site"), std::string::npos) << answer;
    EXPECT_FALSE(listening(documentPort_)) << "the core listens where the document said, not at the setting";
    click(kConnect);  // Stop
    ASSERT_TRUE(waitFor([&] { return value(kProxy, "mode") == "'none'" && !listening(proxyPort_); }, 30s))
        << snapshot() << logs();
  }
  app_->Terminate();
  ASSERT_TRUE(app_->Wait(60s));
}

}  // namespace
