// A small client that the service tests run from a chosen folder, since the service serves
// only programs that lie beside it. Prints one result line on standard output.
//   send <pipe> <request file> [close-early]   one exchange; ANSWER <line> | NOANSWER <code> | CONNECT <code>
//   send-repeat <pipe> <byte> <count>           a line of <count> copies of <byte> and no line feed
//   hold-lock <name> <ms>                       takes the machine lock, prints locked|busy, keeps it <ms>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "veltra/platform/machine_lock.h"
#include "veltra/platform/pipe_client.h"

namespace vp = veltra::platform;
using namespace std::chrono_literals;

namespace {

int say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  return 0;
}

int exchange(const std::string& pipe, const std::string& bytes, bool closeEarly) {
  unsigned long code = 0;
  auto client = vp::PipeClient::connect(pipe, 2000ms, &code);
  // Between two clients the service has no pipe instance for a moment: look again.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!client.isOpen() && code == vp::pipe_error::kNotFound &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    client = vp::PipeClient::connect(pipe, 2000ms, &code);
  }
  if (!client.isOpen()) {
    return say("CONNECT " + std::to_string(code));
  }
  if (!client.writeAll(bytes, 30s, &code)) {
    std::string line;
    unsigned long readCode = 0;
    if (client.readLine(&line, 5s, 1 << 20, &readCode)) {
      return say("WRITE " + std::to_string(code) + " ANSWER " + line);
    }
    return say("WRITE " + std::to_string(code));
  }
  if (closeEarly) {
    client.close();
    // Stay alive a little: the service identifies a client by its running process.
    std::this_thread::sleep_for(1500ms);
    return say("CLOSED");
  }
  std::string line;
  if (!client.readLine(&line, 40s, 1 << 20, &code)) {
    return say("NOANSWER " + std::to_string(code));
  }
  return say("ANSWER " + line);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "send" && argc >= 4) {
    std::ifstream in(argv[3], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return exchange(argv[2], bytes, argc >= 5 && std::string(argv[4]) == "close-early");
  }
  if (command == "send-repeat" && argc >= 5) {
    std::string bytes(std::strtoull(argv[4], nullptr, 10), argv[3][0]);
    return exchange(argv[2], bytes, false);
  }
  if (command == "hold-lock" && argc >= 4) {
    auto lock = vp::MachineLock::tryAcquire(argv[2]);
    say(lock.owned() ? "locked" : "busy");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(argv[3])));
    return 0;
  }
  std::fprintf(stderr, "usage: service_test_client send|send-repeat|hold-lock ...\n");
  return 2;
}
