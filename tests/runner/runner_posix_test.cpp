// The Linux runner: the built veltra started in a layout of its own with a fake application
// library, and the real application through the build's own layout under Xvfb.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <cstring>
#include <functional>
#include <memory>

#include "veltra/local_backend/local_backend.h"
#include "veltra/runner/frame_kit_api.h"
#include "veltra/test/child_process.h"
#include "veltra/test/x_desktop.h"
#include "window_shot.h"

namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

enum class Library { fake, missing, damaged, noEntry, noDataFolder };

class Layout {
 public:
  explicit Layout(Library library) {
    std::string pattern = (fs::temp_directory_path() / "veltra-runner-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    fs::copy_file(VELTRA_TEST_RUNNER, folder_ / "veltra");
    fs::permissions(folder_ / "veltra", fs::perms::owner_all);
    if (library == Library::noDataFolder) return;
    fs::create_directory(folder_ / "data");
    if (library == Library::fake) fs::copy_file(VELTRA_TEST_FAKE_APP, folder_ / "data" / "libapp.so");
    if (library == Library::noEntry) fs::copy_file(VELTRA_TEST_NO_ENTRY_LIB, folder_ / "data" / "libapp.so");
    if (library == Library::damaged)
      std::ofstream(folder_ / "data" / "libapp.so") << "\x7f"
                                                       "ELF not really";
  }
  ~Layout() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  fs::path exe() const { return folder_ / "veltra"; }
  fs::path record() const { return folder_ / "record.txt"; }
  fs::path errors() const { return folder_ / "errors.txt"; }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
};

// The program and its arguments as one argument list.
std::vector<std::string> CommandLine(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// A started runner; ended when Wait said so.
class Child : public veltra::test::ChildProcess {
 public:
  Child(const fs::path& program, const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& env, const fs::path& errors)
      : ChildProcess(CommandLine(program, arguments), env, errors.string()) {}
};

struct RunResult {
  bool ended = false;
  int exitCode = -1;
  std::vector<std::string> record;
  std::string errors;

  std::string Value(const std::string& key) const {
    for (const std::string& line : record) {
      if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    }
    return "<missing " + key + ">";
  }
  size_t IndexOf(const std::string& line) const {
    for (size_t i = 0; i < record.size(); ++i) {
      if (record[i] == line) return i;
    }
    return record.size();
  }
  bool Has(const std::string& line) const { return IndexOf(line) < record.size(); }
  std::string All() const {
    std::string out;
    for (const std::string& line : record) out += line + "\n";
    return out + "--- errors:\n" + errors;
  }
};

RunResult RunRunner(const Layout& layout, const std::string& mode, const std::vector<std::string>& arguments,
                    std::map<std::string, std::string> env = {}) {
  env["VELTRA_FAKE_MODE"] = mode;
  env["VELTRA_FAKE_RECORD"] = layout.record().string();
  env.emplace("QT_QPA_PLATFORM", "offscreen");
  Child child(layout.exe(), arguments, env, layout.errors());
  RunResult result;
  if (!child.started()) {
    ADD_FAILURE() << "cannot start " << layout.exe();
    return result;
  }
  result.ended = child.Wait(std::chrono::seconds(60));
  result.exitCode = child.exitCode();
  result.record = Lines(ReadFile(layout.record()));
  result.errors = ReadFile(layout.errors());
  return result;
}

TEST(PosixRunner, HandsOnArgumentsFramesTheWindowAndExitsWhenTheAppSaysSo) {
  Layout layout(Library::fake);
  RunResult run = RunRunner(layout, "normal", {"a", "", "\xc3\xbc"});
  ASSERT_TRUE(run.ended) << run.All();
  EXPECT_EQ(run.exitCode, 0) << run.All();
  // The program path first, as a C program's argv has it, then the arguments in order.
  EXPECT_EQ(run.Value("argc"), "4") << run.All();
  EXPECT_TRUE(run.Has("arg 0 " + Hex(layout.exe().string()))) << run.All();
  EXPECT_TRUE(run.Has("arg 1 61")) << run.All();
  EXPECT_TRUE(run.Has("arg 2 -")) << run.All();
  EXPECT_TRUE(run.Has("arg 3 c3bc")) << run.All();
  EXPECT_EQ(run.Value("kit"), "1 " + std::to_string(sizeof(FrameKitApi))) << run.All();
  // Hidden until the ready action shows it; then framed by the kit at 500x700.
  EXPECT_TRUE(run.Has("ready visible 0 native 0")) << run.All();
  EXPECT_TRUE(run.Has("shown visible 1 native 1")) << run.All();
  EXPECT_EQ(run.Value("size"), "500 700") << run.All();
  EXPECT_EQ(run.Value("title"), Hex("Veltra")) << run.All();
  EXPECT_EQ(run.Value("frameless"), "1") << run.All();
  // The close reached the application, which ended the loop itself.
  EXPECT_LT(run.IndexOf("close-request visible 1"), run.IndexOf("quit")) << run.All();
  EXPECT_TRUE(run.Has("exec 0")) << run.All();
}

TEST(PosixRunner, AShowBeforeTheApplicationAllowsItKeepsTheWindowOffTheScreen) {
  Layout layout(Library::fake);
  RunResult run = RunRunner(layout, "normal", {}, {{"VELTRA_FAKE_EARLY_SHOW", "1"}});
  ASSERT_TRUE(run.ended) << run.All();
  EXPECT_EQ(run.exitCode, 0) << run.All();
  // Shown by the application itself before the first frame: held, then dropped when the
  // window becomes ready, so only the ready action's show puts it on the screen.
  EXPECT_TRUE(run.Has("early visible 0 native 0")) << run.All();
  EXPECT_TRUE(run.Has("ready visible 0 native 0")) << run.All();
  EXPECT_TRUE(run.Has("shown visible 1 native 1")) << run.All();
  EXPECT_EQ(run.Value("size"), "500 700") << run.All();
  EXPECT_TRUE(run.Has("exec 0")) << run.All();
}

TEST(PosixRunner, BadArgumentsArriveAsTheEmptyStringOrWhole) {
  Layout layout(Library::fake);
  RunResult run = RunRunner(layout, "normal", {"x\xff", "ok", std::string(32000, 'a'), "\xed\xa0\x80"});
  ASSERT_TRUE(run.ended) << run.All();
  EXPECT_EQ(run.exitCode, 0) << run.All();
  EXPECT_EQ(run.Value("argc"), "5");
  EXPECT_TRUE(run.Has("arg 1 -"));  // not UTF-8
  EXPECT_TRUE(run.Has("arg 2 6f6b"));
  EXPECT_TRUE(run.Has("arg 3 " + Hex(std::string(32000, 'a'))));
  EXPECT_TRUE(run.Has("arg 4 -"));  // an encoded surrogate
}

TEST(PosixRunner, ExitsOneWithAClearMessageWhenTheApplicationCannotStart) {
  struct Case {
    const char* name;
    Library library;
    const char* mode;
    const char* message;
  } cases[] = {
      {"missing data folder", Library::noDataFolder, "normal", "the data folder is missing"},
      {"missing library", Library::missing, "normal", "the application library is missing"},
      {"damaged library", Library::damaged, "normal", "the application library cannot be loaded"},
      {"no entry point", Library::noEntry, "normal", "has no veltra_app_main"},
      {"application fails", Library::fake, "fail", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout(c.library);
    RunResult run = RunRunner(layout, c.mode, {});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1) << run.All();
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.All();
  }
}

TEST(PosixRunner, AnApplicationThatNeverAnswersTheCloseStillEnds) {
  Layout layout(Library::fake);
  RunResult run = RunRunner(layout, "noanswer", {}, {{"VELTRA_CLOSE_WAIT_MS", "300"}});
  ASSERT_TRUE(run.ended) << run.All();
  EXPECT_EQ(run.exitCode, 0) << run.All();
  EXPECT_TRUE(run.Has("close-request visible 1")) << run.All();
  EXPECT_FALSE(run.Has("quit")) << run.All();
  EXPECT_NE(run.errors.find("did not end within 300 ms"), std::string::npos) << run.All();
}

// What the X display shows: a screen grab by a client of the same display.
class Display {
 public:
  static Display* Open() {
    static Display* display = []() -> Display* {
      QByteArray name = qgetenv("VELTRA_XVFB_DISPLAY");
      if (name.isEmpty()) return nullptr;
      qputenv("DISPLAY", name);
      qputenv("QT_QPA_PLATFORM", "xcb");
      static int argc = 1;
      static char arg0[] = "runner_posix_tests";
      static char* argv[] = {arg0, nullptr};
      new QGuiApplication(argc, argv);
      return new Display;
    }();
    return display;
  }
  QImage Grab() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }
};

void SaveScreenshot(const QImage& image, const QString& name) {
  QDir().mkpath(QStringLiteral(VELTRA_TEST_SCREENSHOT_DIR));
  image.save(QStringLiteral(VELTRA_TEST_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
}

// The library the runner loads binds only its entry point: its internals are no dynamic symbols.
TEST(PosixRunner, TheApplicationLibraryExportsItsEntryPointAlone) {
  const fs::path library = fs::path(VELTRA_TEST_RUNNER).parent_path() / "data" / "libapp.so";
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  EXPECT_NE(::dlsym(handle, "veltra_app_main"), nullptr);
  for (const char* internal : {"_ZN6veltra7appMainEiPPc", "_ZN6veltra10DevicePage16staticMetaObjectE"}) {
    EXPECT_EQ(::dlsym(handle, internal), nullptr) << internal;
  }
}

TEST(PosixRunnerDisplay, TheFakeApplicationsWindowAppearsCentredAt500By700) {
  Display* display = Display::Open();
  if (display == nullptr) GTEST_SKIP() << "no Xvfb display (VELTRA_XVFB_DISPLAY); scripts/test.sh starts one";
  Layout layout(Library::fake);
  fs::path release = layout.folder() / "release";
  // The application shows its window itself before the first frame as well: the kit's hold
  // must end with the ready action's show, not keep the window off the screen.
  Child child(layout.exe(), {},
              {{"VELTRA_FAKE_MODE", "hold"},
               {"VELTRA_FAKE_RECORD", layout.record().string()},
               {"VELTRA_FAKE_RELEASE", release.string()},
               {"QT_QPA_PLATFORM", "xcb"},
               {"VELTRA_FAKE_EARLY_SHOW", "1"},
               {"DISPLAY", qgetenv("VELTRA_XVFB_DISPLAY").toStdString()}},
              layout.errors());
  ASSERT_TRUE(child.started());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(layout.record()).find("exposed") == std::string::npos && child.Running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(ReadFile(layout.record()).find("exposed"), std::string::npos) << ReadFile(layout.errors());
  // The display is shared with other tests: only the window of the runner's process counts. Its
  // first paint may still be on its way after the expose.
  const QByteArray displayName = qgetenv("VELTRA_XVFB_DISPLAY");
  veltra::window_shot::ShownWindow window;
  QImage shot;
  while (std::chrono::steady_clock::now() < deadline) {
    window = veltra::window_shot::findShownWindow(displayName.constData(), child.pid());
    if (window.id != 0) {
      shot = veltra::window_shot::grab(window);
      if (!shot.isNull() && (shot.pixel(shot.rect().center()) & 0xFFFFFF) == 0x25CE64u) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  QImage screen = display->Grab();
  if (!shot.isNull()) SaveScreenshot(shot, QStringLiteral("runner_posix_fake_app"));
  std::ofstream(release) << "go";
  EXPECT_TRUE(child.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(child.exitCode(), 0) << ReadFile(layout.errors());
  EXPECT_NE(ReadFile(layout.record()).find("ready visible 0 native 0"), std::string::npos)
      << ReadFile(layout.record());
  ASSERT_NE(window.id, 0u) << "no shown window of the runner's process; " << ReadFile(layout.errors());
  EXPECT_EQ(window.geometry.size(), QSize(500, 700));
  QRect area(QPoint(0, 0), screen.size());
  EXPECT_NEAR(window.geometry.center().x(), area.center().x(), 2);
  EXPECT_NEAR(window.geometry.center().y(), area.center().y(), 2);
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.pixel(shot.rect().center()) & 0xFFFFFF, 0x25CE64u);
}

TEST(PosixRunnerDisplay, TheRealApplicationShowsItsMainPageAt500By700) {
  Display* display = Display::Open();
  if (display == nullptr) GTEST_SKIP() << "no Xvfb display (VELTRA_XVFB_DISPLAY); scripts/test.sh starts one";
  ASSERT_TRUE(fs::exists(VELTRA_TEST_LAYOUT_RUNNER));
  fs::path home = fs::temp_directory_path() / ("veltra-runner-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  fs::path errors = home / "errors.txt";
  Child child(VELTRA_TEST_LAYOUT_RUNNER, {},
              {{"QT_QPA_PLATFORM", "xcb"},
               {"DISPLAY", qgetenv("VELTRA_XVFB_DISPLAY").toStdString()},
               {"HOME", home.string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"VELTRA_PREFS_DIR", (home / "prefs").string()}},
              errors);
  ASSERT_TRUE(child.started());
  // Its own window, once it draws the main page (the start-up placeholder comes first).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The display is shared with other tests: only the window of the runner's process counts.
  veltra::window_shot::ShownWindow window;
  QImage shot;
  bool mainPage = false;
  while (child.Running() && std::chrono::steady_clock::now() < deadline && !mainPage) {
    window = veltra::window_shot::findShownWindow(qgetenv("VELTRA_XVFB_DISPLAY").constData(), child.pid());
    if (window.id != 0) {
      shot = veltra::window_shot::grab(window);
      mainPage = veltra::window_shot::showsMainPage(shot);
    }
    if (!mainPage) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  QImage screen = display->Grab();
  // Nothing of the web engine is loaded before a web sign-in starts.
  std::string maps = mainPage ? ReadFile("/proc/" + std::to_string(child.pid()) + "/maps") : std::string();
  std::string errorText = ReadFile(errors);
  bool ended = !child.Running();
  child.Terminate();
  EXPECT_TRUE(child.Wait(std::chrono::seconds(20)))
      << "the orderly exit after SIGTERM did not end the process";
  std::error_code ignored;
  fs::remove_all(home, ignored);
  if (ended && errorText.find("has no veltra_app_main") != std::string::npos) {
    GTEST_SKIP() << "the application library does not export veltra_app_main yet: " << errorText;
  }
  ASSERT_NE(window.id, 0u) << "no shown window of the runner's process; " << errorText;
  if (!shot.isNull()) SaveScreenshot(shot, QStringLiteral("runner_posix_real_app"));
  EXPECT_EQ(window.geometry.size(), QSize(500, 700)) << errorText;
  EXPECT_TRUE(mainPage) << "the window never showed the main page; " << errorText;
  EXPECT_NE(maps.find("/data/libapp.so"), std::string::npos) << "the process's maps were not read";
  EXPECT_EQ(maps.find("WebEngine"), std::string::npos) << "QtWebEngine is loaded at start-up";
  EXPECT_EQ(maps.find("libveltra_webview"), std::string::npos)
      << "the web-view library is loaded at start-up";
  // Nor a GL driver: shared GL contexts are made only for the web view.
  for (const char* driver : {"_dri.so", "libGLX_", "libLLVM"}) {
    EXPECT_EQ(maps.find(driver), std::string::npos) << "a GL driver (" << driver << ") is loaded at start-up";
  }
  QRect area(QPoint(0, 0), screen.size());
  EXPECT_NEAR(window.geometry.center().x(), area.center().x(), 2);
  EXPECT_NEAR(window.geometry.center().y(), area.center().y(), 2);
}

// ---- the real application on a desktop of its own, driven by real input ------------------------

// The X side of the desktop: the input focus, a taskbar's close request, the windows of a process.
class XSide {
 public:
  explicit XSide(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~XSide() { xcb_disconnect(connection_); }
  XSide(const XSide&) = delete;
  XSide& operator=(const XSide&) = delete;

  uint32_t inputFocus() {
    if (!ok()) return 0;
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return focus ? focus->focus : 0;
  }

  // What a taskbar's Close sends: _NET_CLOSE_WINDOW to the root; the window manager then asks the
  // window (WM_DELETE_WINDOW).
  bool askToClose(uint32_t window) {
    const xcb_atom_t closeAtom = atom("_NET_CLOSE_WINDOW");
    if (!ok() || closeAtom == XCB_ATOM_NONE) return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = closeAtom;
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = 2;  // from a pager or taskbar
    char buffer[32] = {};
    std::memcpy(buffer, &event, sizeof(event));
    xcb_send_event(connection_, 0, root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, buffer);
    return xcb_flush(connection_) > 0;
  }

  // The viewable windows of a process anywhere in the tree (a tray icon sits inside the tray
  // host's panel), with their places on the screen.
  std::vector<QRect> windowsOf(pid_t pid) {
    std::vector<QRect> found;
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    if (!ok() || pidAtom == XCB_ATOM_NONE) return found;
    std::vector<xcb_window_t> pending{root()};
    while (!pending.empty()) {
      const xcb_window_t window = pending.back();
      pending.pop_back();
      Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
          connection_, xcb_get_window_attributes(connection_, window), nullptr));
      if (!attributes || (window != root() && attributes->map_state != XCB_MAP_STATE_VIEWABLE)) continue;
      Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
      if (property && xcb_get_property_value_length(property.get()) == 4 &&
          *static_cast<const uint32_t*>(xcb_get_property_value(property.get())) ==
              static_cast<uint32_t>(pid)) {
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root(), 0, 0), nullptr));
        if (geometry && origin)
          found.emplace_back(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
      }
      Reply<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
      if (!tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      pending.insert(pending.end(), children, children + xcb_query_tree_children_length(tree.get()));
    }
    return found;
  }

 private:
  struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
  };
  template <typename T>
  using Reply = std::unique_ptr<T, FreeReply>;

  bool ok() const { return xcb_connection_has_error(connection_) == 0; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }
  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  xcb_connection_t* connection_;
};

// Waits while the test's own event loop runs (the local backend answers from it).
bool SpinUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The real application in a layout of its own (its log and saved state apart from every other
// test's), on the desktop, with a Qt client of the same display in this process for grabs.
class DesktopApp {
 public:
  DesktopApp(const veltra::test::XDesktop& desktop, const fs::path& folder,
             std::map<std::string, std::string> env = {})
      : desktop_(desktop), folder_(folder), x_(desktop.display()) {
    fs::create_directories(folder_ / "run");
    fs::permissions(folder_ / "run", fs::perms::owner_all);
    if (!fs::exists(folder_ / "veltra")) {
      fs::copy_file(VELTRA_TEST_LAYOUT_RUNNER, folder_ / "veltra");
      fs::create_directory_symlink(fs::path(VELTRA_TEST_LAYOUT_RUNNER).parent_path() / "data",
                                   folder_ / "data");
    }
    fs::remove(folder_ / "log" / "app.log");
    env.insert({{"QT_QPA_PLATFORM", "xcb"},
                {"DISPLAY", desktop.display()},
                {"HOME", folder_.string()},
                {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                {"VELTRA_PREFS_DIR", (folder_ / "prefs").string()},
                {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltra-tests-have-no-session-bus"}});
    child_ =
        std::make_unique<Child>(folder_ / "veltra", std::vector<std::string>{}, env, folder_ / "errors.txt");
  }

  bool started() const { return child_->started(); }
  bool running() { return child_->Running(); }
  Child& process() { return *child_; }
  std::string log() const { return ReadFile(folder_ / "log" / "app.log"); }
  int logCount(const std::string& line) const {
    const std::string text = log();
    int count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }
  bool waitForLog(const std::string& line, int count = 1,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    return SpinUntil([&] { return logCount(line) >= count || !child_->Running(); }, limit) &&
           logCount(line) >= count;
  }
  std::string problem() const { return log() + "\n--- errors:\n" + ReadFile(folder_ / "errors.txt"); }

  veltra::window_shot::ShownWindow window() {
    return veltra::window_shot::findShownWindow(desktop_.display().c_str(), child_->pid());
  }
  bool waitForMainPage() {
    return SpinUntil([&] {
             const auto shown = window();
             return !child_->Running() ||
                    (shown.id != 0 &&
                     (veltra::window_shot::showsMainPage(veltra::window_shot::grab(shown)) ||
                      veltra::window_shot::showsMainPageUnderDialog(veltra::window_shot::grab(shown))));
           }) &&
           child_->Running();
  }
  // Keys go where the keyboard's focus is: they wait until the window has it.
  bool waitForFocus() {
    return SpinUntil([&] {
      const auto shown = window();
      return shown.id != 0 && x_.inputFocus() == shown.id;
    });
  }
  XSide& x() { return x_; }

  // Real input through the X server (XTEST), as a keyboard and a mouse give it.
  void key(const std::string& name) { desktop_.run({"/usr/bin/xdotool", "key", name}); }
  void type(const std::string& text) { desktop_.run({"/usr/bin/xdotool", "type", "--delay", "20", text}); }
  void click(QPoint at, int button = 1) {
    desktop_.run({"/usr/bin/xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click",
                  std::to_string(button)});
  }
  void clickInWindow(QPoint at) {
    const auto shown = window();
    click(shown.geometry.topLeft() + at);
  }
  QRect trayIcon() {
    for (const QRect& r : x_.windowsOf(child_->pid()))
      if (r.width() > 0 && r.width() <= 64 && r.height() <= 64) return r;
    return {};
  }
  // The tray's menu: neither the main window nor the icon.
  QRect trayMenu() {
    for (const QRect& r : x_.windowsOf(child_->pid()))
      if (r.width() > 64 && r.width() < 400 && r.height() > 30 && r.height() < 300) return r;
    return {};
  }
  // An item of the tray's menu: "Show", a separator, "Exit".
  bool chooseInTheTrayMenu(bool exit) {
    const QRect icon = trayIcon();
    if (icon.isEmpty()) return false;
    click(icon.center(), 3);
    QRect menu;
    if (!SpinUntil([&] { return !(menu = trayMenu()).isEmpty(); })) return false;
    click(QPoint(menu.center().x(), exit ? menu.bottom() - 12 : menu.top() + 12));
    return true;
  }

 private:
  const veltra::test::XDesktop& desktop_;
  fs::path folder_;
  XSide x_;
  std::unique_ptr<Child> child_;
};

// The desktop and a Qt client of its display in this process (each case runs in a process of its
// own); null when there is none to be had.
std::unique_ptr<QGuiApplication> GuiOn(const veltra::test::XDesktop& desktop) {
  if (QGuiApplication::instance() != nullptr) return nullptr;
  qputenv("DISPLAY", QByteArray::fromStdString(desktop.display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  static int argc = 1;
  static char arg0[] = "runner_posix_tests";
  static char* argv[] = {arg0, nullptr};
  return std::make_unique<QGuiApplication>(argc, argv);
}

struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "veltra-runner-desk-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// On a desktop with a window manager and a tray host, as users have. The window manager's closes
// (Alt+F4, a taskbar's Close) hide the window as its own close button does, and the tray brings it
// back; the tray's Exit and SIGTERM end the client in order with exit code 0 and no crash (a tray
// icon outliving the application once crashed each exit, unseen where no tray host ran).
TEST(PosixRunnerDesktop, TheWindowManagersCloseHidesTheWindowWhileSigtermAndTheTraysExitEndTheClient) {
  ASSERT_TRUE(fs::exists(VELTRA_TEST_LAYOUT_RUNNER));
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  veltra::test::XDesktop desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.problem();
  auto gui = GuiOn(desktop);
  if (!gui) GTEST_SKIP() << "a Qt client of another display runs in this process";
  TempFolder folder;
  {
    DesktopApp app(desktop, folder.path);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForMainPage()) << app.problem();
    // Shown again by the icon's click, then by the menu's Show (two clicks on the icon in a row
    // would make a double click).
    struct Close {
      const char* name;
      std::function<void(DesktopApp&, uint32_t)> ask;
      bool showThroughTheMenu;
    } closes[] = {
        {"Alt+F4", [](DesktopApp& a, uint32_t) { a.key("alt+F4"); }, false},
        {"a taskbar's Close", [](DesktopApp& a, uint32_t id) { ASSERT_TRUE(a.x().askToClose(id)); }, true},
    };
    const std::string userClose = "close of the window by the user";
    for (const Close& c : closes) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(app.waitForFocus()) << "the window never got the keyboard's focus";
      const int before = app.logCount(userClose);
      c.ask(app, app.window().id);
      ASSERT_TRUE(SpinUntil([&] {
        return !app.running() || (app.logCount(userClose) > before && app.window().id == 0);
      })) << app.problem();
      ASSERT_TRUE(app.running()) << "the close ended the client; " << app.problem();
      const QRect icon = app.trayIcon();
      ASSERT_FALSE(icon.isEmpty()) << "no tray icon docked in the tray host";
      if (c.showThroughTheMenu) {
        ASSERT_TRUE(app.chooseInTheTrayMenu(false)) << "no tray menu; " << app.problem();
      } else {
        app.click(icon.center());
      }
      ASSERT_TRUE(app.waitForMainPage()) << app.problem();
    }
    EXPECT_EQ(app.logCount("close request of the system"), 0) << app.problem();
    ASSERT_TRUE(app.chooseInTheTrayMenu(true)) << "no tray menu; " << app.problem();
    EXPECT_TRUE(app.process().Wait(std::chrono::seconds(30))) << "the tray's Exit did not end the client";
    EXPECT_EQ(app.process().exitCode(), 0) << app.problem();
    EXPECT_EQ(app.logCount("exitApp: stopping what runs"), 1) << app.problem();
  }
  {
    DesktopApp app(desktop, folder.path);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForMainPage()) << app.problem();
    app.process().Terminate();
    EXPECT_TRUE(app.process().Wait(std::chrono::seconds(30))) << "the orderly exit did not end the process";
    EXPECT_EQ(app.process().exitCode(), 0) << app.problem();
    EXPECT_EQ(app.logCount("termination signal: exiting"), 1) << app.problem();
  }
}

// Space after a sign-in with Enter, and after the window is shown from the tray: the keyboard is on
// the connect button, so a connect starts; it never sits on the Renewal pill, where Space opens
// the purchase page (a web token is asked for it).
void ExpectSpaceConnects(DesktopApp& app, veltra::localbackend::LocalBackend& backend) {
  const int connects = backend.count(QStringLiteral("/vpn/node/config/v5"));
  const int purchases = backend.count(QStringLiteral("/web/user/token"));
  const int pages = app.logCount("Page: ");
  ASSERT_TRUE(app.waitForFocus()) << "the window never got the keyboard's focus";
  app.key("space");
  EXPECT_TRUE(SpinUntil([&] {
    return backend.count(QStringLiteral("/vpn/node/config/v5")) > connects ||
           backend.count(QStringLiteral("/web/user/token")) > purchases || app.logCount("Page: ") > pages;
  })) << "Space did nothing; "
      << app.problem();
  EXPECT_GT(backend.count(QStringLiteral("/vpn/node/config/v5")), connects) << "Space started no connect";
  EXPECT_EQ(backend.count(QStringLiteral("/web/user/token")), purchases) << "Space opened the purchase page";
  EXPECT_EQ(app.logCount("Page: "), pages) << "Space changed the page";
}

TEST(PosixRunnerDesktop, AfterASignInWithEnterOrAShowFromTheTraySpaceConnectsAndNeverOpensThePurchasePage) {
  ASSERT_TRUE(fs::exists(VELTRA_TEST_LAYOUT_RUNNER));
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  veltra::test::XDesktop desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.problem();
  auto gui = GuiOn(desktop);
  if (!gui) GTEST_SKIP() << "a Qt client of another display runs in this process";
  TempFolder folder;
  fs::create_directories(folder.path / "tls");
  QString error;
  auto tls =
      veltra::localbackend::makeTestTls(QString::fromStdString((folder.path / "tls").string()), &error);
  ASSERT_TRUE(tls) << error.toStdString();
  veltra::localbackend::LocalBackend backend;
  const std::string origin = backend.addHttpsOrigin(tls->cert, tls->key).toString().toStdString();
  std::ofstream(folder.path / "veltra_settings.json")
      << R"({"backend": {"candidates": [")" << origin << R"("]}, "geoIp": {"detail": ")" << origin
      << R"(", "geo": ")" << origin << R"(", "query": ")" << origin << R"("}})";
  // The account to sign in to.
  veltra::localbackend::JournalEntry registration;
  registration.method = QStringLiteral("POST");
  registration.path = QStringLiteral("/v1/user/login");
  registration.body =
      R"({"loginType": "regEmail", "account": "focus@veltra.test", "password": "focus-pass-1"})";
  ASSERT_TRUE(backend.data().handle(registration));
  const std::map<std::string, std::string> env{{"VELTRA_EXTRA_CA_FILE", tls->caPath.toStdString()}};
  {
    SCOPED_TRACE("a sign-in with Enter");
    DesktopApp app(desktop, folder.path, env);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForMainPage()) << app.problem();
    // A first start's guest gets free time: its greeting goes with Escape.
    ASSERT_TRUE(app.waitForLog("Dialog shown: rewardDialog")) << app.problem();
    ASSERT_TRUE(app.waitForFocus());
    app.key("Escape");
    ASSERT_TRUE(app.waitForLog("Dialog closed: rewardDialog")) << app.problem();
    // The account line's link, the choice page's Sign In, the form typed in, Enter.
    app.clickInWindow({183, 65});
    ASSERT_TRUE(app.waitForLog("Page: login")) << app.problem();
    app.clickInWindow({300, 182});
    app.type("focus@veltra.test");
    app.key("Tab");
    app.type("focus-pass-1");
    app.key("Return");
    ASSERT_TRUE(app.waitForLog("Page: home")) << app.problem();
    ASSERT_TRUE(app.waitForLog("Home: the account line shows the signed-in account")) << app.problem();
    // The account's own free time: a greeting again.
    ASSERT_TRUE(app.waitForLog("Dialog shown: rewardDialog", 2)) << app.problem();
    app.key("Escape");
    ASSERT_TRUE(app.waitForLog("Dialog closed: rewardDialog", 2)) << app.problem();
    ExpectSpaceConnects(app, backend);
    ASSERT_TRUE(app.chooseInTheTrayMenu(true)) << "no tray menu; " << app.problem();
    ASSERT_TRUE(app.process().Wait(std::chrono::seconds(30))) << app.problem();
  }
  {
    SCOPED_TRACE("a start in the background, then the tray's icon");
    const fs::path prefs = folder.path / "prefs" / "preferences.json";
    nlohmann::ordered_json state = nlohmann::ordered_json::parse(ReadFile(prefs), nullptr, false);
    ASSERT_TRUE(state.contains("app_data")) << ReadFile(prefs);
    state["app_data"]["background"] = true;
    std::ofstream(prefs, std::ios::trunc) << state.dump();
    DesktopApp app(desktop, folder.path, env);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForLog("window ready: kept hidden until the tray shows it")) << app.problem();
    ASSERT_TRUE(app.waitForLog("Home: the account line shows the signed-in account")) << app.problem();
    QRect icon;
    ASSERT_TRUE(SpinUntil([&] { return !(icon = app.trayIcon()).isEmpty(); })) << "no tray icon";
    app.click(icon.center());
    ASSERT_TRUE(app.waitForMainPage()) << app.problem();
    ExpectSpaceConnects(app, backend);
    app.process().Terminate();
    EXPECT_TRUE(app.process().Wait(std::chrono::seconds(30)));
  }
}

}  // namespace
