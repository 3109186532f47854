// A backend answer: the transport's decoding by content type, the health probe's reading and
// the envelope {"code","msg","data"} unwrapped into every model the app asks for. The first
// byte picks the content type; the rest is the body.

#include <cstddef>
#include <cstdint>
#include <string>

#include <QByteArray>
#include <QString>

#include "fuzz_check.h"
#include "http/app_envelope.h"
#include "http/http_client.h"
#include "model/account_extras.h"
#include "model/message_data.h"
#include "model/user_data.h"
#include "model/user_session.h"
#include "model/vpn_node.h"
#include "services/api_endpoint_resolver.h"

namespace {

// The model from the envelope, and what the app would store of it reads back as the same.
template <typename T>
void unwrapAs(const veltra::Json& answer) {
  try {
    const T value = veltra::unwrapEnvelope<T>(answer);
    if constexpr (!std::is_same_v<T, veltra::Json>) {
      FUZZ_CHECK(T::fromJson(value.toJson()) == value);
    }
  } catch (const std::exception&) {
    // Refused answers become errors for the caller.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltra::initJsonConverters();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"application/json", "application/json; charset=utf-8", "text/plain",
                                       "text/html"};
  const QString contentType = QString::fromLatin1(kTypes[data[0] & 3]);
  const QByteArray body(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));

  const std::optional<veltra::DecodedBody> decoded = veltra::HttpClient::decode(body, contentType);
  if (!decoded) return 0;
  (void)veltra::ApiEndpointResolver::isHealthyProbeBody(*decoded);
  if (!decoded->isJson()) return 0;

  const veltra::Json& answer = decoded->json;
  unwrapAs<veltra::Json>(answer);
  unwrapAs<veltra::UserData>(answer);
  unwrapAs<veltra::WebTokenData>(answer);
  unwrapAs<veltra::UserSession>(answer);
  unwrapAs<veltra::VpnNodeList>(answer);
  unwrapAs<veltra::PlanData>(answer);
  unwrapAs<veltra::OrderData>(answer);
  unwrapAs<veltra::UpdateModel>(answer);
  unwrapAs<veltra::FreeTime>(answer);
  unwrapAs<veltra::MessageData>(answer);
  return 0;
}
