// The controller API: GET /version, GET /connections and the /traffic WebSocket.

#include <cctype>

#include "http_head.h"
#include "run.h"
#include "ws_digest.h"

namespace veltra::standin {

namespace {

// Sets limits on the request head, a request body and a client WebSocket frame payload; an idle
// connection is dropped after 60 s.
constexpr std::size_t kHeadLimit = 16384;
constexpr std::size_t kBodyLimit = 1 << 20;
constexpr std::size_t kFrameLimit = 1 << 16;
constexpr auto kIdleTimeout = std::chrono::seconds(60);

std::string jsonMessage(const char* message) { return nlohmann::json{{"message", message}}.dump(); }

// Compares without an early exit, so the time taken says nothing about the secret.
bool sameText(std::string_view a, std::string_view b) {
  // A length mismatch is folded into diff up front, and the loop still runs over all of a, using
  // zero bytes where b is shorter.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// An empty secret turns the check off. Otherwise the header must equal "Bearer " plus the secret
// byte for byte, case of the scheme included.
bool authorised(const Run& run, const HttpHead& head) {
  const std::string& secret = run.settings().secret;
  if (secret.empty()) return true;
  const std::string* value = head.header("Authorization");
  return value && sameText(*value, "Bearer " + secret);
}

// Builds a final, unmasked server frame whose length field takes 1, 3 or 9 bytes. For example, a
// 300-byte payload gives 126, then 0x01 0x2C.
std::string wsFrame(unsigned char opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i)
      frame.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (i * 8)) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

// Writes the close code as two big-endian bytes; for example, 1001 gives 0x03 0xE9.
std::string closePayload(unsigned code) {
  std::string payload;
  payload.push_back(static_cast<char>((code >> 8) & 0xFF));
  payload.push_back(static_cast<char>(code & 0xFF));
  return payload;
}

// Handles the client's frames in the buffer; false when the socket is to be closed.
bool readFrames(Conn& conn) {
  std::string& buffer = conn.buffer();
  // Parses as many whole frames as the buffer holds. A partial frame stays buffered, and the
  // function returns true so the caller reads more.
  while (buffer.size() >= 2) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    unsigned opcode = bytes[0] & 0x0F;
    bool masked = (bytes[1] & 0x80) != 0;
    std::uint64_t length = bytes[1] & 0x7F;
    std::size_t pos = 2;
    if (length == 126) {
      if (buffer.size() < 4) return true;
      length = (std::uint64_t(bytes[2]) << 8) | bytes[3];
      pos = 4;
    } else if (length == 127) {
      if (buffer.size() < 10) return true;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
      pos = 10;
    }
    // Client frames must be masked; an unmasked frame is refused with close code 1002.
    if (!masked) {
      conn.send(wsFrame(0x8, closePayload(1002)));
      return false;
    }
    // A frame over 64 KiB gets close code 1009 before its payload is waited for.
    if (length > kFrameLimit) {
      conn.send(wsFrame(0x8, closePayload(1009)));
      return false;
    }
    // The 4 bytes after the length are the mask key, and payload byte i is XORed with key byte i
    // mod 4.
    if (buffer.size() < pos + 4 + length) return true;
    std::string payload = buffer.substr(pos + 4, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ buffer[pos + (i % 4)]);
    buffer.erase(0, pos + 4 + static_cast<std::size_t>(length));
    // A close frame is echoed with only the client's status code, after which the socket is given
    // up.
    if (opcode == 0x8) {
      conn.send(wsFrame(0x8, payload.substr(0, std::min<std::size_t>(payload.size(), 2))));
      return false;
    }
    // A ping gets a pong carrying at most 125 bytes of its data; all other opcodes are read and
    // dropped.
    if (opcode == 0x9 && !conn.send(wsFrame(0xA, payload.substr(0, 125)))) return false;
  }
  return true;
}

// A missing key or missing Upgrade/Connection tokens get 400, and a version other than 13 gets 426
// naming version 13.
void serveTrafficSocket(Run& run, Conn& conn, const HttpHead& head) {
  const std::string* key = head.header("Sec-WebSocket-Key");
  const std::string* version = head.header("Sec-WebSocket-Version");
  if (!key || key->empty() || !head.hasToken("Upgrade", "websocket") ||
      !head.hasToken("Connection", "upgrade")) {
    conn.send(httpResponse(400, "Bad Request", "application/json", jsonMessage("WebSocket upgrade required"),
                           true));
    return;
  }
  if (!version || *version != "13") {
    conn.send(httpResponse(426, "Upgrade Required", "application/json",
                           jsonMessage("unsupported WebSocket version"), true,
                           "Sec-WebSocket-Version: 13\r\n"));
    return;
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      webSocketAccept(*key) + "\r\n\r\n";
  if (!conn.send(answer)) return;

  // Starts from the current last sequence, so only intervals recorded after the upgrade are sent.
  std::uint64_t lastSeq = run.book().lastSeq();
  // Frames may have come in right behind the upgrade request.
  if (!readFrames(conn)) return;
  for (;;) {
    if (run.stopping()) {
      // On stop, a going-away close (1001) is sent straight to the socket with a 100 ms limit.
      net::sendAll(conn.socket(), wsFrame(0x8, closePayload(1001)), 100, nullptr);
      return;
    }
    for (const auto& interval : run.book().intervalsAfter(lastSeq)) {
      lastSeq = interval.seq;
      // Each interval becomes one text frame such as {"up":12,"down":34}, with the keys in that
      // order.
      nlohmann::ordered_json figures = {{"up", interval.up}, {"down", interval.down}};
      if (!conn.send(wsFrame(0x1, figures.dump()))) return;
    }
    // Waits at most 20 ms for client data, which sets how often the loop checks for a stop and for
    // new intervals.
    unsigned ready = net::waitOne(conn.socket(), net::kReadable, 20);
    if (ready) {
      Conn::Fill f = conn.fill(Clock::now());
      if (f == Conn::Fill::closed || f == Conn::Fill::failed) return;
      if (!readFrames(conn)) return;
    }
  }
}

// Accepts and never answers, as a core whose controller is wedged.
void hang(Conn& conn) {
  // Reads and discards, each read waiting up to an hour, until a read returns anything other than
  // data.
  for (;;) {
    Conn::Fill f = conn.fill(Clock::now() + std::chrono::hours(1));
    if (f != Conn::Fill::data) return;
    conn.buffer().clear();
  }
}

bool readContentLength(const std::string& text, std::size_t* length) {
  // Only 1 to 12 decimal digits are accepted, so stoull cannot overflow and signs or spaces are
  // refused; the caller then applies kBodyLimit.
  if (text.empty() || text.size() > 12) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  *length = static_cast<std::size_t>(std::stoull(text));
  return true;
}

}  // namespace

// Serves one connection, reading requests one after another until the client asks to close, a read
// ends, or /traffic takes the connection over.
void serveController(Run& run, net::Socket socket) {
  Conn conn(std::move(socket), run.stopFlag());
  if (run.settings().controls.controllerHang) {
    hang(conn);
    return;
  }
  for (;;) {
    std::string headText;
    Conn::Fill f = conn.readHead(&headText, kHeadLimit, Clock::now() + kIdleTimeout);
    if (f == Conn::Fill::tooLarge) {
      conn.send(httpResponse(431, "Request Header Fields Too Large", "application/json",
                             jsonMessage("request head too large"), true));
      return;
    }
    // Any outcome other than data ends the connection without a reply.
    if (f != Conn::Fill::data) return;
    HttpHead head;
    if (!parseHttpHead(headText, &head)) {
      conn.send(httpResponse(400, "Bad Request", "application/json", jsonMessage("malformed request"), true));
      return;
    }
    // Any Transfer-Encoding is refused, so a body can only be framed by Content-Length.
    if (head.header("Transfer-Encoding")) {
      conn.send(httpResponse(400, "Bad Request", "application/json",
                             jsonMessage("chunked bodies are not accepted"), true));
      return;
    }
    if (const std::string* lengthText = head.header("Content-Length")) {
      std::size_t length = 0;
      if (!readContentLength(*lengthText, &length) || length > kBodyLimit) {
        conn.send(
            httpResponse(413, "Payload Too Large", "application/json", jsonMessage("body too large"), true));
        return;
      }
      std::string body;
      // The body is read only so the next request starts in the right place; no route uses it.
      if (conn.readExact(length, &body, Clock::now() + kIdleTimeout) != Conn::Fill::data) return;
    }
    // HTTP/1.0 closes unless keep-alive is asked for, and later versions stay open unless close is
    // asked for.
    const bool close = head.version == "HTTP/1.0" ? !head.hasToken("Connection", "keep-alive")
                                                  : head.hasToken("Connection", "close");
    // Routes on the path without its query string.
    const std::string path = head.target.substr(0, head.target.find('?'));
    std::string answer;
    // Authorization is checked before routing, so an unknown path without the token gets 401, not
    // 404.
    if (!authorised(run, head)) {
      answer = httpResponse(401, "Unauthorized", "application/json", jsonMessage("Unauthorized"), close,
                            "WWW-Authenticate: Bearer\r\n");
    } else if (path != "/version" && path != "/connections" && path != "/traffic") {
      answer = httpResponse(404, "Not Found", "application/json", jsonMessage("Resource not found"), close);
    } else if (head.method != "GET") {
      answer = httpResponse(405, "Method Not Allowed", "application/json", jsonMessage("Method not allowed"),
                            close, "Allow: GET\r\n");
    } else if (path == "/version") {
      answer = httpResponse(200, "OK", "application/json",
                            nlohmann::ordered_json{{"version", "standin-1.0"}, {"meta", true}}.dump(), close);
    } else if (path == "/connections") {
      answer = httpResponse(200, "OK", "application/json", run.book().connectionsJson().dump(), close);
    } else {
      // The WebSocket owns the connection from here, so the request loop ends.
      serveTrafficSocket(run, conn, head);
      return;
    }
    // A failed send, or a request that asked to close, ends the loop after the answer.
    if (!conn.send(answer) || close) return;
  }
}

}  // namespace veltra::standin
