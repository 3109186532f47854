#pragma once

// The backend's availability switch: while it says useLegacyCore, connects are refused with the
// server's notice. It fails open: any answer that cannot be read allows connects.

#include <QString>

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace veltra {

class KillSwitchDecision {
 public:
  static constexpr std::int64_t kDefaultPollSeconds = 300;
  static constexpr std::int64_t kMinPollSeconds = 30;
  // No answer may set the poll further out than a day.
  static constexpr std::int64_t kMaxPollSeconds = 86400;

  KillSwitchDecision() = default;
  KillSwitchDecision(bool useLegacyCore, QString reason, QString notice, std::int64_t nextPollSeconds);

  // Reads the members at the top level of the answer; anything but an object gives the default.
  static KillSwitchDecision fromJson(const nlohmann::ordered_json& body);

  bool useLegacyCore() const { return useLegacyCore_; }
  const QString& reason() const { return reason_; }
  const QString& notice() const { return notice_; }
  // From 30 to 86400.
  std::int64_t nextPollSeconds() const { return nextPollSeconds_; }
  std::chrono::seconds pollInterval() const { return std::chrono::seconds(nextPollSeconds_); }

  bool operator==(const KillSwitchDecision&) const = default;

 private:
  bool useLegacyCore_ = false;
  QString reason_;
  QString notice_;
  std::int64_t nextPollSeconds_ = kDefaultPollSeconds;
};

}  // namespace veltra
