#pragma once

// A split-tunnelling website as the core's rules can match it: a host name in lower-case ASCII
// (an international name in its xn-- form), or "*." and such a name for the name and every name
// under it. What a user pastes from a browser is reduced to its host first.

#include <QString>

#include <optional>

namespace veltra {

// The prefix of a stored entry that stands for a suffix rule.
inline constexpr char kWebsiteWildcardPrefix[] = "*.";
// Longer input is not looked at; a stored host is at most 253 characters.
inline constexpr int kMaxWebsiteInput = 4096;
inline constexpr int kMaxWebsiteHost = 253;

enum class WebsiteHostError {
  notAHost,  // nothing in it is a host name
  tooLong,
};

struct WebsiteHost {
  QString entry;  // what is stored: "example.com", "*.example.com"
  std::optional<WebsiteHostError> error;
};

// Blanks around the text, a scheme ("https://"), user info, a port, a path, a query and a
// fragment are dropped; "*." or "+." before the name makes it a wildcard entry. An IP address,
// a single label ("localhost"), a label over 63 characters or a character no host name can
// hold (a lone surrogate included) is no host.
WebsiteHost normaliseWebsiteHost(const QString& typed);

}  // namespace veltra
