// The readers of the system ping tool's output (Windows and Linux forms) and the host check
// that guards its arguments.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "utils/ping_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const auto ms = veltra::parsePingMilliseconds(text)) FUZZ_CHECK(*ms >= 1);
  if (const auto ms = veltra::parsePosixPingMilliseconds(text)) FUZZ_CHECK(*ms >= 1);

  for (const bool windows : {true, false}) {
    const auto arguments = veltra::pingArguments(text, windows);
    FUZZ_CHECK(arguments.has_value() == veltra::isSafePingHost(text));
    if (arguments) {
      // The host is the last argument and cannot be read as an option.
      FUZZ_CHECK(!arguments->empty() && arguments->back() == text);
      FUZZ_CHECK(text.front() != '-' && text.front() != '/');
    }
  }
  return 0;
}
