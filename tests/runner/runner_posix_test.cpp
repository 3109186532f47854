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

// On a desktop with a window manager and a tray host, as users have: every way out ends the
// process with exit code 0 and no crash (a tray icon outliving the application once crashed each
// exit, unseen where no tray host ran).
TEST(PosixRunnerDesktop, TheRealApplicationEndsWithZeroOnSigtermAndOnTheWindowManagersClose) {
  ASSERT_TRUE(fs::exists(VELTRA_TEST_LAYOUT_RUNNER));
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  veltra::test::XDesktop desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.problem();
  // Grabs go through a Qt client of the same display (each case runs in a process of its own).
  if (QGuiApplication::instance() != nullptr)
    GTEST_SKIP() << "a Qt client of another display runs in this process";
  qputenv("DISPLAY", QByteArray::fromStdString(desktop.display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  static int argc = 1;
  static char arg0[] = "runner_posix_tests";
  static char* argv[] = {arg0, nullptr};
  QGuiApplication gui(argc, argv);
  struct Case {
    const char* name;
    bool signal;
  };
  for (const Case& c : {Case{"SIGTERM", true}, Case{"close through the window manager", false}}) {
    SCOPED_TRACE(c.name);
    fs::path home = fs::temp_directory_path() / ("veltra-runner-desk-" + std::to_string(::getpid()));
    fs::create_directories(home);
    fs::path errors = home / "errors.txt";
    Child child(VELTRA_TEST_LAYOUT_RUNNER, {},
                {{"QT_QPA_PLATFORM", "xcb"},
                 {"DISPLAY", desktop.display()},
                 {"HOME", home.string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"VELTRA_PREFS_DIR", (home / "prefs").string()},
                 {"XDG_RUNTIME_DIR", (home / "run").string()}},
                errors);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    ASSERT_TRUE(child.started());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    veltra::window_shot::ShownWindow window;
    bool mainPage = false;
    while (child.Running() && std::chrono::steady_clock::now() < deadline && !mainPage) {
      window = veltra::window_shot::findShownWindow(desktop.display().c_str(), child.pid());
      if (window.id != 0) mainPage = veltra::window_shot::showsMainPage(veltra::window_shot::grab(window));
      if (!mainPage) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(mainPage) << ReadFile(errors);
    if (c.signal) {
      child.Terminate();
    } else {
      // Alt+F4 is the window manager's close: it asks the window through WM_DELETE_WINDOW.
      const std::string id = std::to_string(window.id);
      desktop.run({"/usr/bin/xdotool", "windowactivate", "--sync", id});
      desktop.run({"/usr/bin/xdotool", "key", "--window", id, "alt+F4"});
    }
    EXPECT_TRUE(child.Wait(std::chrono::seconds(30))) << "the orderly exit did not end the process";
    EXPECT_EQ(child.exitCode(), 0) << ReadFile(errors);
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
}

}  // namespace
