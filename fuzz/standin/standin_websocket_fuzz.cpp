// The stand-in core's /traffic WebSocket: the client's frames after a valid upgrade.
// The input is the byte stream that follows the upgrade request.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "standin_session.h"

namespace {

constexpr const char* kUpgrade =
    "GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr const char* kAccepted =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string frames(reinterpret_cast<const char*>(data), size);
  const std::string answer = veltra::standin::fuzz::runControllerSession(kUpgrade + frames, false);
  const std::string accepted(kAccepted);
  FUZZ_CHECK(answer.rfind(accepted, 0) == 0);

  // What follows are whole, unmasked server frames: text, close or pong, control frames short.
  std::size_t pos = accepted.size();
  while (pos < answer.size()) {
    FUZZ_CHECK(answer.size() - pos >= 2);
    const auto b0 = static_cast<unsigned char>(answer[pos]);
    const auto b1 = static_cast<unsigned char>(answer[pos + 1]);
    const unsigned opcode = b0 & 0x0F;
    FUZZ_CHECK((b0 & 0x80) != 0);
    FUZZ_CHECK((b1 & 0x80) == 0);
    FUZZ_CHECK(opcode == 0x1 || opcode == 0x8 || opcode == 0xA);
    std::uint64_t length = b1 & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      FUZZ_CHECK(answer.size() - pos >= 4);
      length = (std::uint64_t(static_cast<unsigned char>(answer[pos + 2])) << 8) |
               static_cast<unsigned char>(answer[pos + 3]);
      header = 4;
    } else if (length == 127) {
      FUZZ_CHECK(false);  // the stand-in never sends frames of 64 KiB or more
    }
    if (opcode != 0x1) FUZZ_CHECK(length <= 125);
    FUZZ_CHECK(answer.size() - pos - header >= length);
    pos += header + static_cast<std::size_t>(length);
  }
  return 0;
}
