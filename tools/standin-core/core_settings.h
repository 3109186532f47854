#pragma once

// What the stand-in takes from a configuration document: where to listen, the controller
// secret, TUN and the test controls under "x-standin". Error texts never quote the document.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace veltra::standin {

struct ListenAddress {
  std::string host;  // numeric loopback literal
  std::uint16_t port = 0;
  std::string text() const;
};

struct TestControls {
  std::int64_t readyDelayMs = 0;
  bool controllerHang = false;
  std::optional<std::int64_t> endAfterMs;
  std::string endResult;
  bool endPanic = false;
  std::int64_t shutdownDelayMs = 0;
  bool scriptedTraffic = false;
  std::uint64_t trafficUp = 0;
  std::uint64_t trafficDown = 0;
  std::int64_t trafficIntervalMs = 1000;
  bool tunPermitted = false;
};

struct CoreSettings {
  ListenAddress controller{"127.0.0.1", 9090};
  std::string secret;
  std::optional<ListenAddress> mixed;
  bool tunEnabled = false;
  TestControls controls;
};

// Configurations nest no deeper than this (the app's transformer accepts as deep).
inline constexpr int kMaxConfigDepth = 256;

// Decodes the configuration text. The error names the byte offset or the bound, never the content.
std::optional<nlohmann::json> parseConfigText(const std::string& text, std::string* error);

// Reads the settings of a decoded JSON object; false with an error text on a fault.
bool readSettings(const nlohmann::json& document, CoreSettings* out, std::string* error);

}  // namespace veltra::standin
