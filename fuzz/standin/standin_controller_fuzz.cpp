// The stand-in core's controller: request heads, bodies, keep-alive and the bearer check.
// The first byte says whether the run has a secret; the rest is what the client sends.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "standin_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool withSecret = (data[0] & 1) != 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string answer = veltra::standin::fuzz::runControllerSession(input, withSecret);

  // Every answer is an HTTP/1.1 status line.
  if (!answer.empty()) FUZZ_CHECK(answer.rfind("HTTP/1.1 ", 0) == 0);
  // Without the secret nothing is served.
  if (withSecret &&
      input.find(std::string("Bearer ") + veltra::standin::fuzz::kSecret) == std::string::npos) {
    FUZZ_CHECK(answer.find("HTTP/1.1 200") == std::string::npos);
    FUZZ_CHECK(answer.find("HTTP/1.1 101") == std::string::npos);
  }
  return 0;
}
