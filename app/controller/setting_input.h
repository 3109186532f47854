#pragma once

// Checks of what the user types in the settings screens, before anything is stored.

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace veltra {

// The proxy-port field: one to five ASCII digits whose value is 1 to 65535, kept as typed
// ("08080" stays "08080"). Anything else (empty, blanks, signs, other digits, 0, 70000) gives none.
std::optional<QString> acceptProxyPortText(const QString& text);

enum class WebsiteRefusal {
  none,
  duplicate,  // its host is already listed
  empty,      // nothing but blanks
  notAHost,   // no host name in it (see normaliseWebsiteHost)
  tooLong,
};

struct WebsiteCheck {
  std::string entry;  // what is stored when it is not refused: the host, or "*." and the host
  WebsiteRefusal refusal = WebsiteRefusal::none;
};

// Reduces a typed website to the host the core's rules match and checks it against the list it
// would join, in this order: empty, no host name or too long, duplicate.
WebsiteCheck checkWebsiteEntry(const std::vector<std::string>& list, const QString& text);
// The toast that answers a refusal, in the interface's language.
QString websiteRefusalText(WebsiteRefusal refusal);

}  // namespace veltra
