/*
 * Reads the backend's switch answer into a KillSwitchDecision. Each helper reads one top-level
 * member and gives a neutral value when it is missing or mistyped, so a malformed answer decodes
 * to a decision that allows connects with the default poll.
 */
#include "services/kill_switch.h"

#include <cmath>
#include <optional>

namespace veltra {

namespace {

using Json = nlohmann::ordered_json;

// A member that is absent or not a string gives an empty text.
QString textMember(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Booleans are taken as given and numbers are true when nonzero. Strings, null and anything else
// read as false, so the text "true" is false.
bool flagMember(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer())
    return it->get<std::int64_t>() != 0 || (it->is_number_unsigned() && it->get<std::uint64_t>() != 0);
  if (it->is_number_float()) return it->get<double>() != 0.0;
  return false;
}

// Seconds as given, truncated toward zero; nothing for a value that is not a number.
std::optional<double> secondsMember(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  // Unsigned is tested before signed, so values above the int64 range are not read through int64.
  if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return static_cast<double>(it->get<std::int64_t>());
  if (it->is_number_float()) return std::trunc(it->get<double>());
  return std::nullopt;
}

}  // namespace

// Out-of-range intervals are not treated alike. Below 30 falls back to 300, not 30, while anything
// above a day is held at 86400: 10 gives 300 and 100000 gives 86400.
KillSwitchDecision::KillSwitchDecision(bool useLegacyCore, QString reason, QString notice,
                                       std::int64_t nextPollSeconds)
    : useLegacyCore_(useLegacyCore),
      reason_(std::move(reason)),
      notice_(std::move(notice)),
      nextPollSeconds_(nextPollSeconds < kMinPollSeconds   ? kDefaultPollSeconds
                       : nextPollSeconds > kMaxPollSeconds ? kMaxPollSeconds
                                                           : nextPollSeconds) {}

KillSwitchDecision KillSwitchDecision::fromJson(const Json& body) {
  if (!body.is_object()) return {};
  std::int64_t poll = kDefaultPollSeconds;
  // A fractional value is truncated before the check, so 29.9 reads as 29 and falls back to 300.
  if (const auto seconds = secondsMember(body, "nextPollSeconds")) {
    // Compared as a real number first, so no value overflows on its way to an integer.
    if (std::isnan(*seconds) || *seconds < kMinPollSeconds) {
      poll = kDefaultPollSeconds;
    } else if (*seconds > kMaxPollSeconds) {
      poll = kMaxPollSeconds;
    } else {
      poll = static_cast<std::int64_t>(*seconds);
    }
  }
  return KillSwitchDecision(flagMember(body, "useLegacyCore"), textMember(body, "reason"),
                            textMember(body, "notice"), poll);
}

}  // namespace veltra
