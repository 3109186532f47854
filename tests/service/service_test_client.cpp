// A small client that the service tests run from a chosen folder, since the service serves
// only programs that lie beside it. Prints one result line on standard output.
//   send <pipe> <request file> [close-early|<limit ms>]
//                                               one exchange; ANSWER <line> | NOANSWER <code> | CONNECT
//                                               <code>; with a limit, the whole exchange must end within it
//   trickle <pipe> <interval ms> <count>        sends <count> bytes of a request, one per interval;
//                                               SENDING after the first, then CUT <bytes> | SENT
//   send-repeat <pipe> <byte> <count>           a line of <count> copies of <byte> and no line feed
//   hold-lock <name> <ms>                       takes the machine lock, prints locked|busy, keeps it <ms>
#include <algorithm>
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

int exchange(const std::string& pipe, const std::string& bytes, bool closeEarly,
             std::chrono::milliseconds limit = 40s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  unsigned long code = 0;
  auto client = vp::PipeClient::connect(pipe, 2000ms, &code);
  // Between two clients the service has no pipe instance for a moment: look again.
  const auto lookUntil = std::chrono::steady_clock::now() + 5s;
  while (!client.isOpen() && code == vp::pipe_error::kNotFound &&
         std::chrono::steady_clock::now() < lookUntil) {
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
  if (!client.readLine(&line, left(), 1 << 20, &code)) {
    return say("NOANSWER " + std::to_string(code));
  }
  return say("ANSWER " + line);
}

// A client that sends its request a byte at a time, as slowly as it likes.
int trickle(const std::string& pipe, std::chrono::milliseconds interval, int count) {
  unsigned long code = 0;
  auto client = vp::PipeClient::connect(pipe, 2000ms, &code);
  if (!client.isOpen()) {
    return say("CONNECT " + std::to_string(code));
  }
  const std::string request = "{\"action\":\"ping\"" + std::string(static_cast<std::size_t>(count), ' ');
  for (int i = 0; i < count; ++i) {
    if (!client.writeAll(request.substr(static_cast<std::size_t>(i), 1), 5s, &code)) {
      return say("CUT " + std::to_string(i));
    }
    if (i == 0) say("SENDING");
    std::this_thread::sleep_for(interval);
  }
  return say("SENT");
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
    const std::string option = argc >= 5 ? argv[4] : "";
    if (!option.empty() && option != "close-early") {
      return exchange(argv[2], bytes, false, std::chrono::milliseconds(std::atoll(option.c_str())));
    }
    return exchange(argv[2], bytes, option == "close-early");
  }
  if (command == "trickle" && argc >= 5) {
    return trickle(argv[2], std::chrono::milliseconds(std::atoll(argv[3])), std::atoi(argv[4]));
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
