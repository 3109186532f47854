#include "http/app_envelope.h"

#include "http/app_http.h"

namespace veltra::envelope_detail {

void throwApiError(const QString& text) { throw ApiError(text); }

std::optional<std::int64_t> readCode(const Json& answer) {
  const Json* code = jsonio::member(answer, "code");
  if (code == nullptr) return std::nullopt;
  if (!code->is_number_integer() && !(code->is_number_float() && code->get<double>() == static_cast<double>(static_cast<std::int64_t>(code->get<double>())))) {
    throw JsonTypeError("'code' is not an integer");
  }
  return jsonio::readInt(*code, "code");
}

std::optional<std::string> readMsg(const Json& answer) {
  const Json* msg = jsonio::member(answer, "msg");
  return msg ? std::optional<std::string>(jsonio::readText(*msg, "msg")) : std::nullopt;
}

}  // namespace veltra::envelope_detail
