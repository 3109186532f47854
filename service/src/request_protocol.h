#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core_host.h"
#include "error.h"

namespace veltra::service {

inline constexpr std::size_t kMaxConfigBytes = 4194304;
inline constexpr std::size_t kMaxConfigDepth = 128;
// The longest request line read: the largest configuration with every byte escaped as
// \u00XX, plus room for the rest of the request.
inline constexpr std::size_t kMaxRequestBytes = 6 * kMaxConfigBytes + 65536;

struct Request {
  std::optional<std::string> id;
  std::optional<std::string> action;
  std::optional<std::string> config;
};

// The object form {"id","action","config"} or the array form [id, action, config].
Result<Request> deserialize_request(const std::string& text);

// Removes white space as Unicode defines it from both ends of valid UTF-8.
std::string trim_unicode_whitespace(std::string_view text);

// Nothing but one JSON value, nested at most kMaxConfigDepth levels; the error says why not.
Status check_config_json(const std::string& text);

// The request's shape without its contents: strings (except the protocol's own keys) become
// "*", bare words and numbers "#" (null, true and false stay), bytes past ASCII "?", cut
// after a short prefix. Safe for the log.
std::string redacted_prefix(std::string_view line);

// The answer to "start" or "stop" when the caller's user cannot be told.
inline constexpr const char* kUnknownCallerText = "caller's user cannot be told";

// Tells who sent the request; asked only for the actions that change the core.
using CallerLookup = std::function<Result<Caller>()>;

// Handles the bytes before the request's line feed and gives the answer line (with its line
// feed), or the error that ends the connection without an answer. Without a lookup the
// request counts as the service's own.
Result<std::string> handle_request_line(CoreState& state, std::string_view line,
                                        const CallerLookup& caller = {});

}  // namespace veltra::service
