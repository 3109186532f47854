/*
 * Computes the Sec-WebSocket-Accept value a server returns in the WebSocket handshake: SHA-1 over
 * the client's key with a fixed GUID appended, then Base64 of the 20-byte digest. sha1 and
 * base64Encode keep no state, so each call stands on its own.
 */
#include "ws_digest.h"

namespace veltra::standin {

namespace {

// Rotates left by n bits; n must lie in 1..31 (the calls pass 1, 5 or 30), since shifting a 32-bit
// value by 32 is undefined.
std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::string message(data);
  // Taken before padding, because the length field holds the original message's size in bits.
  const std::uint64_t bitLength = static_cast<std::uint64_t>(data.size()) * 8u;
  message.push_back(static_cast<char>(0x80));
  while (message.size() % 64 != 56) message.push_back('\0');
  // The bit length goes in big-endian, most significant byte first.
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<char>((bitLength >> (i * 8)) & 0xFFu));

  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(message.data() + block + i * 4);
      w[i] = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
    // Expands the block's 16 words to the 80 the rounds consume.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i) {
    out[i * 4] = static_cast<std::uint8_t>(h[i] >> 24);
    out[i * 4 + 1] = static_cast<std::uint8_t>(h[i] >> 16);
    out[i * 4 + 2] = static_cast<std::uint8_t>(h[i] >> 8);
    out[i * 4 + 3] = static_cast<std::uint8_t>(h[i]);
  }
  return out;
}

// Output is padded with '=' to a multiple of 4: a 20-byte digest gives 28 characters, ending in
// one '=' because its last group holds only two bytes.
std::string base64Encode(const std::uint8_t* data, std::size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (std::size_t i = 0; i < length; i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (i + 1 < length) v |= std::uint32_t(data[i + 1]) << 8;
    if (i + 2 < length) v |= data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < length ? alphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < length ? alphabet[v & 63] : '=');
  }
  return out;
}

std::string webSocketAccept(std::string_view key) {
  std::string input(key);
  // The fixed GUID every WebSocket server appends to the key; the client checks the result against
  // its own computation.
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest = sha1(input);
  return base64Encode(digest.data(), digest.size());
}

}  // namespace veltra::standin
