/*
 * Parses HTTP/1.x request heads into HttpHead and builds simple responses. parseHttpHead splits
 * the request line and header lines, checks names with isToken and trims values with trimView; the
 * lookups then match header names case-insensitively through equalsIgnoreCase.
 */
#include "http_head.h"

#include <cctype>

namespace veltra::standin {

namespace {

std::string_view trimView(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Control bytes, space, DEL and ":" end a token; bytes of 0x80 and above pass.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == ':') return false;
  }
  return true;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

const std::string* HttpHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Headers stay in arrival order, so the first of duplicate names wins.
    if (equalsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

bool HttpHead::hasToken(std::string_view name, std::string_view token) const {
  // Every header of that name is searched: "Connection: keep-alive, Upgrade" holds "upgrade".
  for (const auto& [key, value] : headers) {
    if (!equalsIgnoreCase(key, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (equalsIgnoreCase(trimView(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool parseHttpHead(const std::string& head, HttpHead* out) {
  std::string_view rest = head;
  auto lineEnd = rest.find("\r\n");
  if (lineEnd == std::string_view::npos) return false;
  std::string_view requestLine = rest.substr(0, lineEnd);
  rest.remove_prefix(lineEnd + 2);

  auto firstSpace = requestLine.find(' ');
  auto lastSpace = requestLine.rfind(' ');
  // The line is cut at its first and last spaces, so "GET / HTTP/1.1" gives method, target and
  // version; a lone space fails, and extra spaces land in the target, which is then refused.
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return false;
  out->method = std::string(requestLine.substr(0, firstSpace));
  out->target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  out->version = std::string(requestLine.substr(lastSpace + 1));
  if (!isToken(out->method) || out->target.empty() || out->target.find(' ') != std::string::npos ||
      (out->version != "HTTP/1.1" && out->version != "HTTP/1.0")) {
    return false;
  }
  out->headers.clear();
  while (!rest.empty()) {
    lineEnd = rest.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 2);
    // The blank line must end the text exactly: bytes after it, or text that runs out without one,
    // make the head malformed.
    if (line.empty()) return rest.empty();
    auto colon = line.find(':');
    // Names are not trimmed, so "Host : x" fails the token check.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
    out->headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(trimView(line.substr(colon + 1))));
    // More than 100 header lines are refused.
    if (out->headers.size() > 100) return false;
  }
  return false;
}

std::string httpResponse(int status, std::string_view reason, std::string_view contentType,
                         std::string_view body, bool close, std::string_view extraHeaders) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // extraHeaders is inserted verbatim and must carry its own CRLF line ends.
  out += extraHeaders;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace veltra::standin
