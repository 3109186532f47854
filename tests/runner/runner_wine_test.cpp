// The Win32 runner under Wine: veltra.exe started in a layout of its own with the fake
// application library, and the runner's parts that can be driven in this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "utils.h"
#include "veltra/runner/frame_kit_api.h"
#include "win32_window.h"

namespace {

using veltra::runner::ScaleForDpi;
using veltra::runner::WideToUtf8;
using veltra::runner::Win32Window;

// Converts in two passes. The first call, given -1 as the length, returns the number of UTF-16
// units needed, counting the terminating NUL. The second call fills a buffer of that size, and the
// resize drops the NUL. An empty input gives n of 1 and an empty result.
std::wstring Widen(const std::string& text) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  wide.resize(static_cast<size_t>(n - 1));
  return wide;
}

// A Linux path of the build as Wine sees it.
std::wstring FromBuildPath(const char* path) {
  // Wine exposes the host's root as drive Z:, so the prefix plus a backslash for every slash maps
  // a path such as /build/veltra.exe to Z:\build\veltra.exe.
  std::wstring wide = L"Z:" + Widen(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

// Writes each byte as two lowercase hex digits, high nibble first, matching how the record lines
// below are compared: "a" gives 61 and the bytes C3 BC give c3bc.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  // An empty text becomes "-" so that an empty value still leaves a token on its record line, as
  // in arg 1 -.
  return out.empty() ? "-" : out;
}

// Reads the whole file as bytes. A file that cannot be opened inserts nothing and yields the empty
// string, so a run that wrote no record gives no lines rather than an exception.
std::string ReadFile(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Splits on newline characters. A final newline adds no empty line, and a carriage return stays at
// the end of its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Holds what one child run left behind. exitCode keeps 0xFFFFFFFF and ended stays false when the
// process could not be started. record holds the lines of the record file, and errors holds the
// child's standard output and error together.
struct RunResult {
  DWORD exitCode = 0xFFFFFFFF;
  bool ended = false;
  std::vector<std::string> record;
  std::string errors;

  // The value after `key ` of the first record line that starts with it.
  std::string Value(const std::string& key) const {
    for (const std::string& line : record) {
      // rfind from position 0 is a prefix test, and the space added to the key stops arg from
      // matching argc; for the line argc 3 and the key argc the result is 3.
      if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    }
    // A missing key gives a text that names it, so a failed EXPECT_EQ shows which line was absent
    // instead of comparing against an empty string.
    return "<missing " + key + ">";
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : record) {
      if (l == line) return true;
    }
    return false;
  }
  // Returns record.size() for an absent line. Any EXPECT_LT that expects that line later then
  // fails, and ASSERT_LT(at, record.size()) catches the absence directly. Two absent lines compare
  // equal, which also fails EXPECT_LT.
  size_t IndexOf(const std::string& line) const {
    for (size_t i = 0; i < record.size(); ++i) {
      if (record[i] == line) return i;
    }
    return record.size();
  }
};

// Picks what Layout puts beside veltra.exe. fake copies the built fake application into
// data\app.dll, and missing leaves data empty. damaged writes a file that starts with MZ but is no
// library, and noDataFolder makes no data folder at all.
enum class Library { fake, missing, damaged, noDataFolder };

// A folder with veltra.exe and data\app.dll, as the deliverable lays it out.
class Layout {
 public:
  // Any record file left in a folder of the same name is deleted before the copy, so a run does
  // not read an old record.
  explicit Layout(Library library) {
    static int counter = 0;
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    // The name joins this process's id with a counter shared by every Layout, so each Layout in
    // one test process gets a fresh folder and concurrent test processes do not share one.
    folder_ = std::wstring(temp) + L"veltra-runner-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
              std::to_wstring(++counter);
    ::CreateDirectoryW(folder_.c_str(), nullptr);
    ::DeleteFileW(record().c_str());
    ::CopyFileW(FromBuildPath(VELTRA_TEST_RUNNER_EXE).c_str(), exe().c_str(), FALSE);
    // For noDataFolder the layout stops here, with the executable alone in its folder.
    if (library == Library::noDataFolder) return;
    ::CreateDirectoryW((folder_ + L"\\data").c_str(), nullptr);
    if (library == Library::fake) {
      ::CopyFileW(FromBuildPath(VELTRA_TEST_FAKE_APP).c_str(), (folder_ + L"\\data\\app.dll").c_str(), FALSE);
    } else if (library == Library::damaged) {
      // The file exists and starts with MZ like an executable image, so the runner meets a library
      // that is present but does not load. The test expects "cannot be loaded" rather than
      // "missing".
      std::ofstream((folder_ + L"\\data\\app.dll").c_str(), std::ios::binary) << "MZ this is not a library";
    }
  }
  // Removes the four files a layout or a run is expected to create, then the data folder and the
  // folder itself. RemoveDirectoryW only removes empty folders, so any other file the child leaves
  // keeps them on disk.
  ~Layout() {
    for (const wchar_t* file : {L"\\veltra.exe", L"\\record.txt", L"\\errors.txt", L"\\data\\app.dll"}) {
      ::DeleteFileW((folder_ + file).c_str());
    }
    ::RemoveDirectoryW((folder_ + L"\\data").c_str());
    ::RemoveDirectoryW(folder_.c_str());
  }
  // Copying is deleted because each copy's destructor would remove the same folder.
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  std::wstring exe() const { return folder_ + L"\\veltra.exe"; }
  std::wstring record() const { return folder_ + L"\\record.txt"; }
  std::wstring errors() const { return folder_ + L"\\errors.txt"; }
  const std::wstring& folder() const { return folder_; }

 private:
  std::wstring folder_;
};

// An empty argument has to be quoted or it would vanish from the command line; the check on arg 1
// depends on it keeping its place.
std::wstring Quote(const std::wstring& argument) {
  // Enough for the arguments here: no quotes or trailing backslashes inside.
  return argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos ? L"\"" + argument + L"\""
                                                                                  : argument;
}

// The child inherits this process's environment, so the variables are set here before
// CreateProcessW. VELTRA_FAKE_MODE and VELTRA_FAKE_RECORD are overwritten on every call, while the
// extra ones are removed once the child has started.
RunResult Start(const Layout& layout, const std::string& mode, const std::vector<std::wstring>& arguments,
                const std::map<std::wstring, std::wstring>& environment = {}) {
  ::SetEnvironmentVariableW(L"VELTRA_FAKE_MODE", Widen(mode).c_str());
  ::SetEnvironmentVariableW(L"VELTRA_FAKE_RECORD", layout.record().c_str());
  for (const auto& [name, value] : environment) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
  // The executable path is always quoted and each argument goes through Quote, so a folder with
  // spaces in its name still parses as one path.
  std::wstring commandLine = L"\"" + layout.exe() + L"\"";
  for (const std::wstring& argument : arguments) commandLine += L" " + Quote(argument);

  // The handle must be inheritable, and CreateProcessW is called with bInheritHandles TRUE, for
  // the child to receive it as its standard output and error.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  // CREATE_ALWAYS truncates an output file left by an earlier run in the same folder.
  HANDLE errors = ::CreateFileW(layout.errors().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  // The child gets no standard input.
  startup.hStdInput = nullptr;
  startup.hStdOutput = errors;
  startup.hStdError = errors;
  PROCESS_INFORMATION process{};
  RunResult run;
  // commandLine.data() is passed because CreateProcessW may write into its command-line buffer;
  // the child's working folder is the layout folder.
  BOOL started = ::CreateProcessW(layout.exe().c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, layout.folder().c_str(), &startup, &process);
  ::CloseHandle(errors);
  // Removing the extra variables keeps them from reaching the children of later Start calls.
  for (const auto& [name, value] : environment) ::SetEnvironmentVariableW(name.c_str(), nullptr);
  if (!started) {
    ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
    // A failed start counts as a test failure and returns the default result with ended false.
    return run;
  }
  // Waits at most 90 seconds. A child still running then is killed with exit code 99 and ended
  // stays false, so tests that assert ended fail instead of hanging.
  run.ended = ::WaitForSingleObject(process.hProcess, 90000) == WAIT_OBJECT_0;
  if (!run.ended) ::TerminateProcess(process.hProcess, 99);
  ::GetExitCodeProcess(process.hProcess, &run.exitCode);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  // Record and output are read even after a kill, so a run that timed out still shows how far it
  // came.
  run.record = Lines(ReadFile(layout.record()));
  run.errors = ReadFile(layout.errors());
  return run;
}

// Puts the record back together, one line per line, for failure messages.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Reads whitespace-separated integers and stops at the first token that is not one: "0 0 500 700"
// gives four numbers, while "1 2 x 3" gives only 1 and 2.
std::vector<int> Numbers(const std::string& text) {
  std::vector<int> numbers;
  std::istringstream stream(text);
  for (int n; stream >> n;) numbers.push_back(n);
  return numbers;
}

// The LogPixels value the Wine prefix's processes start with, restored afterwards.
class LogPixels {
 public:
  // Opens or creates the key and remembers whether LogPixels existed and its old DWORD before
  // writing dpi over it.
  explicit LogPixels(DWORD dpi) {
    ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key_, nullptr);
    DWORD size = sizeof(previous_);
    had_ = ::RegQueryValueExW(key_, L"LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&previous_),
                              &size) == ERROR_SUCCESS;
    ::RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof(dpi));
  }
  // Puts the remembered value back, or deletes LogPixels if it did not exist before, so a test's
  // setting does not remain in the prefix.
  ~LogPixels() {
    if (had_) {
      ::RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&previous_),
                       sizeof(previous_));
    } else {
      ::RegDeleteValueW(key_, L"LogPixels");
    }
    ::RegCloseKey(key_);
  }

 private:
  HKEY key_ = nullptr;
  DWORD previous_ = 0;
  // Decides in the destructor between restoring previous_ and deleting the value.
  bool had_ = false;
};

// Null, and any text with an unpaired surrogate, must give the empty string, while a surrogate
// pair must become one four-byte UTF-8 sequence.
TEST(RunnerText, WideToUtf8GivesUtf8OrTheEmptyString) {
  struct Case {
    const wchar_t* text;
    std::string utf8;
  } cases[] = {
      {nullptr, ""},
      {L"", ""},
      {L"a", "a"},
      {L"\u00fc", "\xc3\xbc"},
      {L"\xD83D\xDE00", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {L"x\xD800y", ""},                      // an unpaired high surrogate
      {L"x\xDC00", ""},                       // an unpaired low surrogate
  };
  for (const Case& c : cases) {
    // On failure the actual output is shown in hex, since it may hold bytes that do not print.
    EXPECT_EQ(WideToUtf8(c.text), c.utf8) << (c.text == nullptr ? "null" : Hex(WideToUtf8(c.text)));
  }
  // A text of 32,000 characters converts whole.
  std::wstring longText(32000, L'\u00e9');
  std::string expected;
  // Each of the 32,000 characters is two bytes in UTF-8, so the expected text is 64,000 bytes
  // long.
  for (int i = 0; i < 32000; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(WideToUtf8(longText.c_str()), expected);
}

// The physical size is logical times dpi over 96, rounded down. 10 at 120 dpi is 12.5 and gives
// 12, 7 at 120 is 8.75 and gives 8, and 500 at 120 gives exactly 625.
TEST(RunnerText, ScalingTruncatesTowardZero) {
  struct Case {
    int logical;
    unsigned dpi;
    int physical;
  } cases[] = {{10, 96, 10},    {1280, 96, 1280}, {10, 120, 12},     {1280, 120, 1600}, {720, 120, 900},
               {500, 120, 625}, {10, 144, 15},    {1280, 144, 1920}, {720, 144, 1080},  {7, 120, 8}};
  for (const Case& c : cases)
    EXPECT_EQ(ScaleForDpi(c.logical, c.dpi), c.physical) << c.logical << " @ " << c.dpi;
}

TEST(RunnerWindow, ClassIsRegisteredWhileAWindowObjectLives) {
  // An empty subclass is enough to open a window here.
  class Plain : public Win32Window {};
  // Allocated on the heap so the test can end the object's life midway and check the class right
  // after the delete.
  auto* window = new Plain;
  ASSERT_TRUE(window->Open(L"t", {10, 10}, {200, 100}));
  EXPECT_TRUE(Win32Window::ClassRegistered());
  EXPECT_EQ(Win32Window::LiveWindowCount(), 1);
  WNDCLASSW found{};
  EXPECT_NE(::GetClassInfoW(::GetModuleHandleW(nullptr), veltra::runner::kWindowClassName, &found), 0);
  // Destroying the native window forgets it; the object still lives, so the class stays.
  ::DestroyWindow(window->handle());
  // handle() returns null once the native window is gone, while the object still counts as alive.
  EXPECT_EQ(window->handle(), nullptr);
  EXPECT_TRUE(Win32Window::ClassRegistered());
  delete window;
  // Deleting the last live object unregisters the class, which GetClassInfoW confirms by returning
  // 0.
  EXPECT_FALSE(Win32Window::ClassRegistered());
  EXPECT_EQ(::GetClassInfoW(::GetModuleHandleW(nullptr), veltra::runner::kWindowClassName, &found), 0);
  // A later Open registers the class again.
  Plain again;
  // again lives on the stack, so its destructor unregisters the class again when the test ends.
  EXPECT_TRUE(again.Open(L"t", {10, 10}, {200, 100}));
  EXPECT_TRUE(Win32Window::ClassRegistered());
}

// Runs the whole normal path with the fake application and checks its record. It covers the
// arguments, the project paths, the kit line, and the order of view, plugins and first frame. It
// then checks the held show, the window's geometry and title, the font change and the order of the
// close.
TEST(RunnerProcess, HandsOnArgumentsShowsTheWindowWhenAllowedAndExitsWhenTheAppSaysSo) {
  Layout layout(Library::fake);
  // The three arguments are ASCII, empty and non-ASCII; the record shows each as arg, its index
  // and its bytes in hex.
  RunResult run = Start(layout, "normal", {L"a", L"", L"\u00fc"});
  ASSERT_TRUE(run.ended) << Joined(run.record);
  EXPECT_EQ(run.exitCode, 0u) << run.errors;
  std::string all = Joined(run.record);

  EXPECT_EQ(run.Value("argc"), "3") << all;
  EXPECT_TRUE(run.Has("arg 0 61")) << all;
  EXPECT_TRUE(run.Has("arg 1 -")) << all;  // the empty argument keeps its place
  EXPECT_TRUE(run.Has("arg 2 c3bc")) << all;
  // The project's paths are absolute, inside the program's own data folder.
  std::string data = WideToUtf8((layout.folder() + L"\\data\\").c_str());
  EXPECT_NE(run.Value("engine").find("library " + Hex(data + "app.dll")), std::string::npos) << all;
  EXPECT_NE(run.Value("engine").find("assets " + Hex(data + "engine_assets")), std::string::npos) << all;
  // The second number is compared with sizeof(FrameKitApi) as compiled in this test, so the runner
  // and this build must agree on that struct's size.
  EXPECT_EQ(run.Value("kit"), "1 " + std::to_string(sizeof(FrameKitApi)) + " ordinal1 1") << all;

  // The nine plugins in their order, after the view was made over the client area of the
  // frameless window (1280x720 at 96 dpi), before the first frame.
  // (A display narrower than that limits a new window to its largest tracking size.)
  std::string dpiLine = run.Value("dpi");
  // The dpi line carries the dpi, the word maxtrack and the largest tracking width and height.
  // Removing the eight letters of maxtrack leaves three numbers; for example "96 maxtrack 1300
  // 1000" gives 96, 1300 and 1000.
  std::vector<int> dpi = Numbers(dpiLine.replace(dpiLine.find("maxtrack"), 8, ""));
  ASSERT_EQ(dpi.size(), 3u) << all;
  // The view is expected at 1280x720 unless the tracking limit is smaller in either direction.
  EXPECT_EQ(run.Value("view"), std::to_string(std::min(1280, dpi[1])) + " " +
                                   std::to_string(std::min(720, dpi[2])) +
                                   " parent ENGINE_RUNNER_WIN32_WINDOW")
      << all;
  const char* plugins[] = {"VeltraUpdaterPlugin",     "FrameKitPlugin",       "VeltraWebWindowPlugin",
                           "VeltraAccentColorPlugin", "LocalProxyPluginCApi", "VeltraSystemProxyPlugin",
                           "VeltraSharePlugin",       "VeltraTrayPlugin",     "VeltraLinkPlugin"};
  // Starting from the view's own line makes the first plugin come after the view. If the view line
  // is absent, previous is record.size() and every plugin check fails.
  size_t previous = run.IndexOf("view " + run.Value("view"));
  for (const char* plugin : plugins) {
    size_t at = run.IndexOf(std::string("plugin ") + plugin);
    ASSERT_LT(at, run.record.size()) << plugin << "\n" << all;
    EXPECT_GT(at, previous) << plugin << "\n" << all;
    previous = at;
  }
  // The last plugin must come before the frame callback, and the callback before the redraw.
  EXPECT_LT(previous, run.IndexOf("frame-callback")) << all;
  EXPECT_LT(run.IndexOf("frame-callback"), run.IndexOf("redraw")) << all;

  // The first frame asks for the show; the kit holds it until the application allows it.
  EXPECT_TRUE(run.Has("first-frame visible 0")) << all;
  // The window stays hidden after the reveal and at ready; only the shown line records it visible.
  EXPECT_TRUE(run.Has("after-reveal visible 0")) << all;
  EXPECT_TRUE(run.Has("ready visible 0")) << all;
  EXPECT_TRUE(run.Has("shown visible 1")) << all;

  // 500x700, the client area is the whole window, the view follows it although the fake
  // engine claims WM_SIZE, centred on the work area, titled.
  EXPECT_EQ(Numbers(run.Value("client")), (std::vector<int>{0, 0, 500, 700})) << all;
  // The frame, child and work lines each hold x, y, width and height, as the indexes below read
  // them.
  std::vector<int> frame = Numbers(run.Value("frame"));
  std::vector<int> child = Numbers(run.Value("child"));
  std::vector<int> work = Numbers(run.Value("work"));
  ASSERT_EQ(frame.size(), 4u) << all;
  ASSERT_EQ(work.size(), 4u) << all;
  EXPECT_EQ(frame[2], 500);
  EXPECT_EQ(frame[3], 700);
  // The child view must cover exactly the frame's rectangle.
  EXPECT_EQ(child, frame) << all;
  // Centring puts the left edge at the work area's x plus half the spare width, within one pixel
  // for odd remainders. For example, a work area of 0 0 1280 984 gives x 390 and y 142.
  EXPECT_NEAR(frame[0], work[0] + (work[2] - 500) / 2, 1) << all;
  EXPECT_NEAR(frame[1], work[1] + (work[3] - 700) / 2, 1) << all;
  EXPECT_EQ(run.Value("title"), Hex("Veltra")) << all;

  // WM_FONTCHANGE is offered to the engine, which reloads the fonts.
  EXPECT_LT(run.IndexOf("offer-fontchange"), run.IndexOf("reload-fonts")) << all;

  // The close goes to the application; the window is destroyed only after it answered.
  size_t request = run.IndexOf("close-request visible 1");
  // quit must fall between the close request and the destruction of the view, and the engine is
  // destroyed last.
  size_t quit = run.IndexOf("quit");
  size_t destroyed = run.IndexOf("destroy-view");
  EXPECT_LT(request, quit) << all;
  EXPECT_LT(quit, destroyed) << all;
  EXPECT_LT(destroyed, run.IndexOf("destroy-engine")) << all;
}

// Each case must end with exit code 1, a message naming the cause in the output, and no first
// frame. A missing data folder is reported just like a missing library.
TEST(RunnerProcess, ExitsOneWhenTheApplicationCannotStart) {
  struct Case {
    const char* name;
    Library library;
    const char* mode;
    const char* message;
  } cases[] = {
      {"no view", Library::fake, "noview", "could not make its view"},
      {"no engine", Library::fake, "noengine", "could not start its engine"},
      {"missing library", Library::missing, "normal", "the application library is missing"},
      {"missing data folder", Library::noDataFolder, "normal", "the application library is missing"},
      {"damaged library", Library::damaged, "normal", "the application library cannot be loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout(c.library);
    RunResult run = Start(layout, c.mode, {});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1u) << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    EXPECT_FALSE(run.Has("first-frame visible 0")) << Joined(run.record);
  }
}

// The user's close (the system's close command) goes to the user-close handler, the kit's own
// close to the close handler, though both arrive as the same command.
TEST(RunnerProcess, TheUsersCloseAndTheKitsCloseReachTheirOwnHandlers) {
  // userClose says whether the mode's run records the user-close handler before the kit's close
  // request.
  struct Case {
    const char* mode;
    bool userClose;
  };
  for (const Case& c : {Case{"normal", false}, Case{"userclose", true}}) {
    SCOPED_TRACE(c.mode);
    Layout layout(Library::fake);
    RunResult run = Start(layout, c.mode, {});
    ASSERT_TRUE(run.ended);
    std::string all = Joined(run.record) + run.errors;
    EXPECT_EQ(run.exitCode, 0u) << all;
    EXPECT_EQ(run.Has("user-close visible 1"), c.userClose) << all;
    // After the user's close the window is hidden when the kit's close comes.
    size_t request = run.IndexOf(c.userClose ? "close-request visible 0" : "close-request visible 1");
    // The close request must be present with the expected visibility; in userclose mode it must
    // come after the user-close line.
    ASSERT_LT(request, run.record.size()) << all;
    if (c.userClose) {
      EXPECT_LT(run.IndexOf("user-close visible 1"), request) << all;
    }
    EXPECT_LT(request, run.IndexOf("quit")) << all;
    // quit must be present, which the comparison with record.size() checks.
    EXPECT_LT(run.IndexOf("quit"), run.record.size()) << all;
  }
}

// The fake application never answers the close, and VELTRA_CLOSE_WAIT_MS shortens the wait to 300
// ms. The runner must still destroy the engine, exit with 0 and name that wait in its output.
TEST(RunnerProcess, AnApplicationThatNeverAnswersTheCloseStillEnds) {
  Layout layout(Library::fake);
  RunResult run = Start(layout, "noanswer", {}, {{L"VELTRA_CLOSE_WAIT_MS", L"300"}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exitCode, 0u) << run.errors;
  EXPECT_TRUE(run.Has("close-request visible 1")) << Joined(run.record);
  EXPECT_FALSE(run.Has("quit")) << Joined(run.record);
  EXPECT_TRUE(run.Has("destroy-engine")) << Joined(run.record);
  EXPECT_NE(run.errors.find("did not end within 300 ms"), std::string::npos) << run.errors;
}

TEST(RunnerProcess, TheEndOfTheSessionWaitsForTheApplicationsExit) {
  Layout layout(Library::fake);
  RunResult run = Start(layout, "endsession", {});
  ASSERT_TRUE(run.ended);
  std::string all = Joined(run.record) + run.errors;
  EXPECT_EQ(run.exitCode, 0u) << all;
  // The query goes to the application and lets the session end; WM_ENDSESSION returns only
  // after the application has stopped and quit, so the window is gone by then.
  EXPECT_TRUE(run.Has("query-end-session 1")) << all;
  size_t request = run.IndexOf("close-request visible 1");
  size_t quit = run.IndexOf("quit");
  size_t destroyed = run.IndexOf("destroy-view");
  size_t returned = run.IndexOf("end-session returned window 0");
  // Presence of the request is asserted. Each EXPECT_LT after it also catches a missing line,
  // because an absent line's index is record.size().
  ASSERT_LT(request, run.record.size()) << all;
  EXPECT_LT(request, run.IndexOf("query-end-session 1")) << all;
  EXPECT_LT(request, quit) << all;
  EXPECT_LT(quit, destroyed) << all;
  EXPECT_LT(destroyed, returned) << all;
  EXPECT_LT(returned, run.record.size()) << all;
}

// In neverready mode the application never allows the show: the window stays hidden through the
// reveal and the close, and the run still quits with 0.
TEST(RunnerProcess, AWindowTheApplicationNeverAllowsStaysHidden) {
  Layout layout(Library::fake);
  RunResult run = Start(layout, "neverready", {});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exitCode, 0u) << run.errors;
  EXPECT_TRUE(run.Has("after-reveal visible 0")) << Joined(run.record);
  EXPECT_TRUE(run.Has("close-request visible 0")) << Joined(run.record);
  EXPECT_TRUE(run.Has("quit")) << Joined(run.record);
}

// An argument with an unpaired surrogate arrives as the empty string, recorded as -. Its
// neighbours keep their places, and a 32,000-character argument arrives whole.
TEST(RunnerProcess, BadArgumentsArriveAsTheEmptyStringOrWhole) {
  Layout layout(Library::fake);
  std::wstring longArgument(32000, L'a');
  RunResult run = Start(layout, "normal", {L"x\xD800y", L"ok", longArgument});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.exitCode, 0u) << run.errors;
  EXPECT_EQ(run.Value("argc"), "3");
  EXPECT_TRUE(run.Has("arg 0 -"));
  EXPECT_TRUE(run.Has("arg 1 6f6b"));
  EXPECT_TRUE(run.Has("arg 2 " + Hex(std::string(32000, 'a'))));
}

TEST(RunnerProcess, CreatesTheWindowAtThePhysicalSizeOfTheDpi) {
  // The system limits a new window to its largest tracking size (the screen and its frame), so
  // on the test's 1280x1024 display 1600x900 and 1920x1080 arrive clipped to that limit.
  struct Case {
    DWORD dpi;
    int width;
    int height;
    int shownWidth;
    int shownHeight;
  } cases[] = {{120, 1600, 900, 625, 875}, {144, 1920, 1080, 750, 1050}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    // The setting is made before the layout and the start so the child begins with this dpi. It is
    // restored at the end of each iteration, after the layout is removed.
    LogPixels setting(c.dpi);
    Layout layout(Library::fake);
    RunResult run = Start(layout, "normal", {});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    std::string all = Joined(run.record);
    std::string dpiLine = run.Value("dpi");
    std::vector<int> dpi = Numbers(dpiLine.replace(dpiLine.find("maxtrack"), 8, ""));
    ASSERT_EQ(dpi.size(), 3u) << all;
    // The runner must report the dpi it was started with.
    EXPECT_EQ(dpi[0], static_cast<int>(c.dpi)) << all;
    std::vector<int> view = Numbers(run.Value("view"));
    ASSERT_GE(view.size(), 2u) << all;
    // The view arrives at the scaled size unless the tracking limit cuts it in that direction.
    EXPECT_EQ(view[0], std::min(c.width, dpi[1])) << all;
    EXPECT_EQ(view[1], std::min(c.height, dpi[2])) << all;
    std::vector<int> frame = Numbers(run.Value("frame"));
    ASSERT_EQ(frame.size(), 4u) << all;
    EXPECT_EQ(frame[2], c.shownWidth);
    EXPECT_EQ(frame[3], c.shownHeight);
  }
}

}  // namespace
