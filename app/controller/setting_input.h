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
  duplicate,  // already listed, compared exactly
  empty,      // nothing but blanks
  unsafe,     // a comma, a blank or a control character would change the core's rule
  tooLong,
};

inline constexpr int kMaxWebsiteLength = 253;

// Checks a typed website against the list it would join, in this order: duplicate, empty, unsafe, too long.
WebsiteRefusal checkWebsiteEntry(const std::vector<std::string>& list, const QString& text);
// The toast that answers a refusal (fixed English texts, as the list's other answers).
QString websiteRefusalText(WebsiteRefusal refusal);

}  // namespace veltra
