// A child program for the process runner tests. Modes (first argument):
//   echo ARGS...   prints each further argument as "<length>:<bytes>\n" to stdout, "err" to stderr
//   exit CODE      ends with that exit code
//   sleep MS       sleeps, then ends with 0
//   flood BYTES    writes that many bytes to stdout and to stderr, then ends with 0
//   pidfile PATH MS  writes its process id to PATH (whole, through a rename), then sleeps MS
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

static std::vector<std::string> arguments(int, char**) {
  // Split the raw line the way Windows programs do, so the test sees what a real child sees.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), n, nullptr, nullptr);
    out.push_back(s);
  }
  ::LocalFree(wide);
  _setmode(_fileno(stdout), _O_BINARY);
  return out;
}
static unsigned long ownId() { return ::GetCurrentProcessId(); }
#else
#include <unistd.h>

static unsigned long ownId() { return static_cast<unsigned long>(::getpid()); }

static std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args = arguments(argc, argv);
  if (args.size() < 2) {
    return 2;
  }
  const std::string& mode = args[1];
  if (mode == "echo") {
    for (size_t i = 2; i < args.size(); ++i) {
      std::printf("%zu:", args[i].size());
      std::fwrite(args[i].data(), 1, args[i].size(), stdout);
      std::printf("\n");
    }
    std::fputs("err", stderr);
    return 0;
  }
  if (mode == "exit" && args.size() > 2) {
    return std::atoi(args[2].c_str());
  }
  if (mode == "sleep" && args.size() > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
    return 0;
  }
  if (mode == "pidfile" && args.size() > 3) {
    const std::string partial = args[2] + ".part";
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out << ownId();
      if (!out.flush()) {
        return 3;
      }
    }
    std::remove(args[2].c_str());
    if (std::rename(partial.c_str(), args[2].c_str()) != 0) {
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(args[3].c_str())));
    return 0;
  }
  if (mode == "flood" && args.size() > 2) {
    std::string block(4096, 'x');
    long total = std::atol(args[2].c_str());
    for (long written = 0; written < total; written += static_cast<long>(block.size())) {
      std::fwrite(block.data(), 1, block.size(), stdout);
      std::fwrite(block.data(), 1, block.size(), stderr);
    }
    return 0;
  }
  return 2;
}
