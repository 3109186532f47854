/*
 * Opens the service pipe, checks who serves it, then does one line-framed request/answer exchange
 * and checks that the answer is strict UTF-8. checkPipeServer returns an empty string for a
 * trusted server and a reason otherwise. runPipeIpcInIsolate reports a refused server with the
 * same not-found code as an absent pipe, and once connected it closes the client on each failure
 * path before throwing.
 */
#include "channel/pipe_exchange.h"

#include "veltra/platform/pipe_client.h"
#include "veltra/platform/pipe_errors.h"
#include "veltra/platform/pipe_peer.h"

namespace veltra {

WindowsPipeException::WindowsPipeException(std::int64_t code, std::string detail)
    : std::runtime_error("pipe open failed: " + std::to_string(code)),
      code_(code),
      message_("pipe open failed: " + std::to_string(code)),
      detail_(std::move(detail)) {}

std::string WindowsPipeException::toString() const {
  return "WindowsPipeException(code=" + std::to_string(code_) + ", message=" + message_ + ")";
}

std::string checkPipeServer(const platform::PipeClient& client, const PipeServerTrust& trust) {
  platform::PipeServerIdentity identity;
  unsigned long code = 0;
  if (!platform::pipeServerIdentity(client, &identity, &code)) {
    return "the pipe server cannot be identified (error " + std::to_string(code) + ")";
  }
  // A process id accepted for tests short-circuits both platform checks.
  if (trust.acceptProcessId && identity.processId == *trust.acceptProcessId) {
    return {};
  }
#ifdef _WIN32
  // On Windows the server's process id must equal the running service's; a service that is not
  // running refuses the server too.
  std::int64_t servicePid = -1;
  if (!platform::runningServiceProcessId(trust.serviceName, &servicePid, &code)) {
    return "the service \"" + trust.serviceName + "\" is not running (error " + std::to_string(code) + ")";
  }
  if (servicePid != identity.processId) {
    return "the pipe server (process " + std::to_string(identity.processId) + ") is not the service \"" +
           trust.serviceName + "\" (process " + std::to_string(servicePid) + ")";
  }
  return {};
#else
  // On POSIX a server running as root is accepted; otherwise only the configured user id passes.
  if (identity.userId == 0 || (trust.trustedUserId && identity.userId == *trust.trustedUserId)) {
    return {};
  }
  return "the pipe server runs as user " + std::to_string(identity.userId) + ", not as the service's user";
#endif
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0x80–0xC1 and 0xF5–0xFF reach the else and are rejected. This removes stray
    // continuation bytes, overlong two-byte forms and leads that could only encode past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is rejected.
    if (i + len > n) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms and surrogates are caught after decoding. E0 80 80 decodes to 0, below 0x800,
    // and fails; ED A0 80 decodes to 0xD800 and fails; F4 90 80 80 decodes to 0x110000 and fails.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string runPipeIpcInIsolate(const std::string& request, const PipeExchangeSettings& settings,
                                std::chrono::milliseconds limit) {
  unsigned long code = 0;
  platform::PipeClient client = platform::PipeClient::connect(settings.pipeName, settings.busyWait, &code);
  if (!client.isOpen()) {
    throw WindowsPipeException(static_cast<std::int64_t>(code));
  }
  // The request may carry node credentials: nothing is written before the server is known.
  if (std::string why = checkPipeServer(client, settings.trust); !why.empty()) {
    client.close();
    throw WindowsPipeException(static_cast<std::int64_t>(platform::pipe_error::kNotFound), why);
  }
  std::string bytes = request;
  // A single line feed frames the request. The answer is read up to its first line feed and capped
  // at maxAnswerBytes.
  bytes.push_back('\n');
  if (!client.writeAll(bytes, limit, &code)) {
    client.close();
    throw HelperPipeError("pipe write failed: " + std::to_string(code));
  }
  std::string line;
  if (!client.readLine(&line, limit, settings.maxAnswerBytes, &code)) {
    client.close();
    throw HelperPipeError("pipe read failed: " + std::to_string(code));
  }
  client.close();
  if (!isValidUtf8(line)) {
    throw HelperPipeError("pipe answer is not valid UTF-8");
  }
  return line;
}

}  // namespace veltra
