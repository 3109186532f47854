#pragma once

// The sign-in tokens of the saved state are sealed for the current user before the document is
// written and opened again when it is read, so the preference file never holds them in the clear
// where the system offers per-user sealing (Windows). Elsewhere the file is owner-only.

#include "model/json_read.h"

#include <optional>
#include <string>
#include <string_view>

namespace veltra {

class TokenSealer {
 public:
  virtual ~TokenSealer() = default;
  virtual bool available() const = 0;
  virtual std::optional<std::string> seal(const std::string& plain) const = 0;
  virtual std::optional<std::string> open(const std::string& sealed) const = 0;

  // The platform's per-user sealing (DPAPI on Windows; unavailable elsewhere).
  static const TokenSealer& platform();
};

struct AppData;

namespace tokenseal {

inline constexpr std::string_view kPrefix = "sealed:v1:";

// Seals "token", "userData.token" and each "userSession.list[].token" of a written state
// document. A token that cannot be sealed is written as null, never in the clear.
void sealTokens(Json& appData, const TokenSealer& sealer);
// Opens the sealed tokens of a record read from a stored document; one that cannot be opened
// (another user or machine, or changed bytes) becomes none. Plain tokens stay as they are.
// Returns the number dropped.
int openTokens(AppData& data, const TokenSealer& sealer);
// The state document's text as written: the text of data.toJson() after sealTokens, written
// without building the tree of its node list.
std::string sealedStateText(const AppData& data, const TokenSealer& sealer);

}  // namespace tokenseal
}  // namespace veltra
