#pragma once

// The two digests a WebSocket handshake needs (RFC 6455 section 4.2.2).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltra::standin {

std::array<std::uint8_t, 20> sha1(std::string_view data);
std::string base64Encode(const std::uint8_t* data, std::size_t length);
// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string webSocketAccept(std::string_view key);

}  // namespace veltra::standin
