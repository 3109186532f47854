// The mixed proxy port: HTTP CONNECT, absolute-URI HTTP forwarding and SOCKS5, relaying to
// loopback destinations only. Names are never resolved; anything but loopback is refused
// before a connection is tried.

#include <cctype>
#include <cstdio>

#include "http_head.h"
#include "run.h"

namespace veltra::standin {

namespace {

// Largest request head read before the client gets 431.
constexpr std::size_t kHeadLimit = 16384;
// Cap on bytes waiting in either direction; reading from a side pauses until its pending data
// falls below this.
constexpr std::size_t kRelayBuffer = 256 * 1024;
constexpr int kConnectTimeoutMs = 3000;
// Time allowed for a handshake stage; serveSocks5 uses one deadline for all of its reads.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The loopback literal a requested host stands for; nullopt for any other destination.
std::optional<std::string> loopbackTarget(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = lower(host);
  if (host == "localhost") return std::string("127.0.0.1");
  if (net::isLoopbackLiteral(host)) return host;
  return std::nullopt;
}

// "host:port" or "[v6]:port"; the port is required unless a default is given.
bool splitAuthority(const std::string& authority, int defaultPort, std::string* host, std::uint16_t* port) {
  std::string portText;
  // The text inside brackets is the host: "[::1]:8080" gives "::1" and 8080, while "[::1]" takes
  // the default port.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return false;
    *host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portText = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.find(':');
    // An unbracketed host with more than one colon, such as a bare IPv6 literal, is refused.
    if (colon != authority.rfind(':')) return false;
    *host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  // An empty host, as in ":80", is refused.
  if (host->empty()) return false;
  if (portText.empty()) {
    // A default of -1 makes the port mandatory, as for CONNECT targets.
    if (defaultPort < 0) return false;
    *port = static_cast<std::uint16_t>(defaultPort);
    return true;
  }
  if (portText.size() > 5) return false;
  for (char c : portText) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  long value = std::stol(portText);
  // Port 0 is refused; the five-digit cap keeps std::stol in range.
  if (value < 1 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

std::string plainAnswer(int status, const char* reason, const char* text) {
  // Every error answer asks for the connection to close.
  return httpResponse(status, reason, "text/plain; charset=utf-8", text, true);
}

void logRefusal(Run& run, const char* kind, const std::string& host, std::uint16_t port) {
  // The host is cut to 100 bytes and stripped of control characters before it enters the log.
  run.log().info(std::string(kind) + " to " + oneLine(host, 100) + ":" + std::to_string(port) +
                 " refused: not a loopback destination");
}

// Moves bytes both ways until both sides have closed, one fails, or the run stops. Bytes are
// counted as they are taken in, so whatever a peer has received is already in the totals.
void relay(Run& run, Conn& client, net::Socket& upstream, std::string toUp, LiveConnection& live) {
  // Initial bytes, such as a rewritten HTTP request, are counted up front because the loop only
  // counts what it receives.
  if (!toUp.empty()) run.book().addUp(live, toUp.size());
  std::string toDown;
  bool clientEof = false, upEof = false, upShut = false, clientShut = false;
  char chunk[16384];
  net::Socket& down = client.socket();
  for (;;) {
    if (run.stopping()) return;
    // Half-closes are passed on: once the client has finished and all its bytes went upstream, the
    // upstream write side is shut, and likewise towards the client.
    if (clientEof && toUp.empty() && !upShut) {
      net::shutdownWrite(upstream);
      upShut = true;
    }
    if (upEof && toDown.empty() && !clientShut) {
      net::shutdownWrite(down);
      clientShut = true;
    }
    if (clientEof && upEof && toUp.empty() && toDown.empty()) return;

    // A side is asked for reads only while it is open and its outgoing queue is under
    // kRelayBuffer, and for writes only while bytes wait for it.
    unsigned clientWant = ((!clientEof && toUp.size() < kRelayBuffer) ? net::kReadable : 0u) |
                          (!toDown.empty() ? net::kWritable : 0u);
    unsigned upWant = ((!upEof && toDown.size() < kRelayBuffer) ? net::kReadable : 0u) |
                      (!toUp.empty() ? net::kWritable : 0u);
    net::WaitItem items[2];
    std::size_t count = 0;
    int clientIndex = -1, upIndex = -1;
    if (clientWant) {
      clientIndex = static_cast<int>(count);
      items[count++] = net::WaitItem{&down, clientWant, 0};
    }
    if (upWant) {
      upIndex = static_cast<int>(count);
      items[count++] = net::WaitItem{&upstream, upWant, 0};
    }
    if (count == 0) return;
    // The short wait timeout brings the loop back to the stop check even when no socket is ready.
    if (net::wait(items, count, 20) <= 0) continue;
    unsigned clientReady = clientIndex >= 0 ? items[clientIndex].ready : 0u;
    unsigned upReady = upIndex >= 0 ? items[upIndex].ready : 0u;

    // A failed socket counts as ready so the recv or send call reports it; -2 ends the relay,
    // while any other negative result changes nothing and the loop waits again.
    if (!clientEof && (clientReady & (net::kReadable | net::kFailed))) {
      long n = net::recvSome(down, chunk, sizeof(chunk));
      if (n > 0) {
        toUp.append(chunk, static_cast<std::size_t>(n));
        run.book().addUp(live, static_cast<std::uint64_t>(n));
      } else if (n == 0) {
        clientEof = true;
      } else if (n == -2) {
        return;
      }
    }
    if (!upEof && (upReady & (net::kReadable | net::kFailed))) {
      long n = net::recvSome(upstream, chunk, sizeof(chunk));
      if (n > 0) {
        toDown.append(chunk, static_cast<std::size_t>(n));
        run.book().addDown(live, static_cast<std::uint64_t>(n));
      } else if (n == 0) {
        upEof = true;
      } else if (n == -2) {
        return;
      }
    }
    if (!toUp.empty() && (upReady & (net::kWritable | net::kFailed))) {
      long n = net::sendSome(upstream, toUp.data(), toUp.size());
      if (n == -2) return;
      if (n > 0) toUp.erase(0, static_cast<std::size_t>(n));
    }
    if (!toDown.empty() && (clientReady & (net::kWritable | net::kFailed))) {
      long n = net::sendSome(down, toDown.data(), toDown.size());
      if (n == -2) return;
      if (n > 0) toDown.erase(0, static_cast<std::size_t>(n));
    }
  }
}

struct Source {
  std::string ip;
  std::uint16_t port = 0;
};

// Connects and relays; the caller has already answered nothing yet. `greeting` is what the
// client gets once the upstream connection stands (empty for plain forwarding).
void connectAndRelay(Run& run, Conn& client, const Source& source, const char* type, const std::string& host,
                     const std::string& address, std::uint16_t port, const std::string& greeting,
                     const std::string& failure, std::string toUp) {
  std::string why;
  net::Socket upstream = net::connectLoopback(address, port, kConnectTimeoutMs, client.stopFlag(), &why);
  if (!upstream.valid()) {
    run.log().warn(std::string(type) + " to " + oneLine(host, 100) + ":" + std::to_string(port) +
                   " failed: " + why);
    client.send(failure);
    return;
  }
  // The greeting goes out only after the upstream connects; if sending it fails, no booking is
  // opened.
  if (!greeting.empty() && !client.send(greeting)) return;
  LiveConnection details;
  details.type = type;
  details.host = host;
  details.destinationIp = address;
  details.destinationPort = port;
  details.sourceIp = source.ip;
  details.sourcePort = source.port;
  // The booking opens just before relaying and is closed after relay returns, however it ended.
  auto live = run.book().open(std::move(details));
  // Whatever is still in the client's buffer is appended after toUp and the buffer cleared, so
  // bytes read ahead of the relay follow the rewritten request.
  toUp += client.buffer();
  client.buffer().clear();
  relay(run, client, upstream, std::move(toUp), *live);
  run.book().close(live);
}

void serveHttpProxy(Run& run, Conn& client, const Source& source) {
  std::string headText;
  Conn::Fill f = client.readHead(&headText, kHeadLimit, Clock::now() + kHandshakeTimeout);
  // An oversized head gets 431; a timeout, close or other non-data result ends the connection
  // without an answer.
  if (f == Conn::Fill::tooLarge) {
    client.send(plainAnswer(431, "Request Header Fields Too Large", "request head too large\n"));
    return;
  }
  if (f != Conn::Fill::data) return;
  HttpHead head;
  if (!parseHttpHead(headText, &head)) {
    client.send(plainAnswer(400, "Bad Request", "malformed request\n"));
    return;
  }
  const std::string badGateway = plainAnswer(502, "Bad Gateway", "destination unreachable\n");
  std::string host;
  std::uint16_t port = 0;

  if (head.method == "CONNECT") {
    // CONNECT needs an explicit port, so a bare "localhost" is refused with 400.
    if (!splitAuthority(head.target, -1, &host, &port)) {
      client.send(plainAnswer(400, "Bad Request", "CONNECT needs host:port\n"));
      return;
    }
    auto address = loopbackTarget(host);
    if (!address) {
      logRefusal(run, "CONNECT", host, port);
      client.send(plainAnswer(403, "Forbidden", "only loopback destinations are relayed\n"));
      return;
    }
    connectAndRelay(run, client, source, "HTTPConnect", host, *address, port,
                    "HTTP/1.1 200 Connection established\r\n\r\n", badGateway, std::string());
    return;
  }

  const std::string& target = head.target;
  if (target.size() < 7 || lower(target.substr(0, 7)) != "http://") {
    client.send(plainAnswer(400, "Bad Request", "only absolute http:// requests and CONNECT are proxied\n"));
    return;
  }
  auto pathStart = target.find_first_of("/?#", 7);
  std::string authority =
      target.substr(7, pathStart == std::string::npos ? std::string::npos : pathStart - 7);
  std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path.front() == '?') path = "/" + path;
  // Authorities with user information ("@") are refused; without a port, 80 is used.
  if (authority.find('@') != std::string::npos || !splitAuthority(authority, 80, &host, &port)) {
    client.send(plainAnswer(400, "Bad Request", "invalid request target\n"));
    return;
  }
  auto address = loopbackTarget(host);
  if (!address) {
    logRefusal(run, "HTTP request", host, port);
    client.send(plainAnswer(403, "Forbidden", "only loopback destinations are relayed\n"));
    return;
  }
  // Origin form towards the destination; hop-by-hop proxy headers stay here.
  std::string request = head.method + " " + path + " " + head.version + "\r\n";
  bool hasHost = false;
  // Four proxy and hop-by-hop headers are dropped; every other header, Host included, is copied in
  // order.
  for (const auto& [name, value] : head.headers) {
    if (equalsIgnoreCase(name, "Proxy-Connection") || equalsIgnoreCase(name, "Proxy-Authorization") ||
        equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Keep-Alive")) {
      continue;
    }
    if (equalsIgnoreCase(name, "Host")) hasHost = true;
    request += name + ": " + value + "\r\n";
  }
  if (!hasHost) request += "Host: " + authority + "\r\n";
  // Asks the destination to close after one answer, since only this first request is rewritten to
  // origin form.
  request += "Connection: close\r\n\r\n";
  connectAndRelay(run, client, source, "HTTP", host, *address, port, std::string(), badGateway,
                  std::move(request));
}

std::string socksReply(unsigned char code) {
  // Always ten bytes: the version byte, the given code second, then eight fixed bytes.
  return std::string("\x05", 1) + static_cast<char>(code) +
         std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
}

void serveSocks5(Run& run, Conn& client, const Source& source) {
  const auto deadline = Clock::now() + kHandshakeTimeout;
  std::string bytes;
  if (client.readExact(2, &bytes, deadline) != Conn::Fill::data) return;
  std::string methods;
  // The second greeting byte is the method count; that many method bytes are read.
  if (client.readExact(static_cast<unsigned char>(bytes[1]), &methods, deadline) != Conn::Fill::data) return;
  // Only a method byte of zero is accepted; otherwise a two-byte refusal is sent and the
  // connection ends.
  if (methods.find('\0') == std::string::npos) {
    client.send(std::string("\x05\xFF", 2));
    return;
  }
  if (!client.send(std::string("\x05\x00", 2))) return;

  std::string request;
  if (client.readExact(4, &request, deadline) != Conn::Fill::data) return;
  // A request whose first byte is not 5 is dropped without a reply.
  if (request[0] != 0x05) return;
  const unsigned char command = static_cast<unsigned char>(request[1]);
  const unsigned char addressType = static_cast<unsigned char>(request[3]);
  std::string host;
  if (addressType == 0x01) {
    if (client.readExact(4, &bytes, deadline) != Conn::Fill::data) return;
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned char>(bytes[0]),
                  static_cast<unsigned char>(bytes[1]), static_cast<unsigned char>(bytes[2]),
                  static_cast<unsigned char>(bytes[3]));
    host = text;
  } else if (addressType == 0x03) {
    if (client.readExact(1, &bytes, deadline) != Conn::Fill::data) return;
    // A length byte, then that many bytes of host name, taken as text without resolving.
    if (client.readExact(static_cast<unsigned char>(bytes[0]), &host, deadline) != Conn::Fill::data) return;
  } else if (addressType == 0x04) {
    if (client.readExact(16, &bytes, deadline) != Conn::Fill::data) return;
    // Sixteen bytes become eight hex groups without zero compression, as in "0:0:0:0:0:0:0:1".
    for (int i = 0; i < 16; i += 2) {
      char group[8];
      std::snprintf(group, sizeof(group), "%s%x", i ? ":" : "",
                    (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]));
      host += group;
    }
  } else {
    // An unknown address type is answered before the port is read.
    client.send(socksReply(0x08));
    return;
  }
  if (client.readExact(2, &bytes, deadline) != Conn::Fill::data) return;
  // Big-endian: bytes 0x1F 0x90 give 8080.
  const std::uint16_t port = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                                        static_cast<unsigned char>(bytes[1]));
  // Only command 1 is relayed; the whole request is read before any other command is answered.
  if (command != 0x01) {
    client.send(socksReply(0x07));
    return;
  }
  auto address = loopbackTarget(host);
  if (!address) {
    logRefusal(run, "SOCKS5 CONNECT", host, port);
    client.send(socksReply(0x02));
    return;
  }
  // The client gets reply code 0 once upstream connects, or code 5 when the connect fails.
  connectAndRelay(run, client, source, "Socks5", host, *address, port, socksReply(0x00), socksReply(0x05),
                  std::string());
}

}  // namespace

void serveMixed(Run& run, net::Socket socket) {
  Source source;
  // The peer address is taken before the socket moves into the Conn and later appears in the
  // booking.
  net::peerAddress(socket, &source.ip, &source.port);
  Conn client(std::move(socket), run.stopFlag());
  // The first bytes decide the protocol: a leading byte of 5 selects SOCKS5, anything else is
  // parsed as HTTP.
  if (client.fill(Clock::now() + kHandshakeTimeout) != Conn::Fill::data) return;
  if (client.buffer()[0] == 0x05) {
    serveSocks5(run, client, source);
  } else {
    serveHttpProxy(run, client, source);
  }
}

}  // namespace veltra::standin
