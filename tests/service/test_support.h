#pragma once
// Helpers of the service tests: temporary folders, child programs, a loopback HTTP probe and
// a reader of the service log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folder of this test program: the service program and the test client lie there too.
fs::path programDir();
// A file name with the system's program suffix (".exe" on Windows).
std::string programFile(const std::string& base);
// The stand-in core's build output, copied beside the test programs.
fs::path standinCoreFile();

std::string utf8(const fs::path& path);

// True in a Windows program run by Wine, which does not keep file access lists and does not
// pass a control handler's answer back to ControlService.
bool runningUnderWine();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return utf8(path_); }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes);

// A name no other test process uses at the same time.
std::string uniqueName(const std::string& prefix);

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

struct ProcessResult {
  int exitCode = -1;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// A started program whose standard output and error go to files.
class Child {
 public:
  static std::unique_ptr<Child> start(const fs::path& program, const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& env = {});
  ~Child();
  // Waits for the end; past the time-out the program is killed and timedOut set.
  ProcessResult wait(std::chrono::milliseconds timeout);
  void kill();
  std::string outSoFar() const;
  bool running();

 private:
  Child() = default;
  TempDir files_;
  long long native_ = -1;
  bool done_ = false;
  int exitCode_ = -1;
};

ProcessResult runProgram(const fs::path& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout,
                         const std::vector<std::pair<std::string, std::string>>& env = {});

// A loopback port that nothing listens on right now.
int freeLoopbackPort();
// Status of GET path at 127.0.0.1:port, or -1 when no answer comes within the time-out.
int httpGetStatus(int port, const std::string& path, std::chrono::milliseconds timeout);

// Reads the lines that a log file gained since the reader was made.
class LogReader {
 public:
  explicit LogReader(fs::path file);
  std::string added() const;
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  fs::path file_;
  std::size_t start_ = 0;
};

}  // namespace veltra::test
