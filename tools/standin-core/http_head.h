#pragma once

// Request heads of HTTP/1.x, as the controller and the mixed port read them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra::standin {

struct HttpHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive), value trimmed.
  const std::string* header(std::string_view name) const;
  // True when a comma-separated header holds the token (case-insensitive).
  bool hasToken(std::string_view name, std::string_view token) const;
};

// Parses a head that ends with the blank line; false when it is malformed.
bool parseHttpHead(const std::string& head, HttpHead* out);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// A plain HTTP/1.1 answer with Content-Length.
std::string httpResponse(int status, std::string_view reason, std::string_view contentType,
                         std::string_view body, bool close, std::string_view extraHeaders = {});

}  // namespace veltra::standin
