#pragma once

// Unwrapping the backend's envelope {"code", "msg", "data"} for AppHttp's typed calls.

#include "model/json_read.h"

#include <QString>

#include <optional>
#include <stdexcept>
#include <type_traits>

namespace veltra {

class ApiError;

namespace envelope_detail {
[[noreturn]] void throwApiError(const QString& text);
std::optional<std::int64_t> readCode(const Json& answer);
std::optional<std::string> readMsg(const Json& answer);
}  // namespace envelope_detail

// The envelope's data as T when its code is 0; ApiError with its message otherwise. A model type
// needs data; Json takes it as decoded (null when absent). An answer that is not an object, or
// a "code" that is not an integer, is a JsonTypeError.
template <typename T>
T unwrapEnvelope(const Json& answer) {
  if (!answer.is_object()) throw JsonTypeError("the answer is not a JSON object");
  const auto code = envelope_detail::readCode(answer);
  const auto msg = envelope_detail::readMsg(answer);
  if (!code || *code != 0) envelope_detail::throwApiError(QString::fromStdString(msg.value_or(std::string())));
  const Json* data = jsonio::member(answer, "data");
  if constexpr (std::is_same_v<T, Json>) {
    return data ? *data : Json(nullptr);
  } else {
    if (data == nullptr) throw JsonTypeError("'data' is missing");
    if (!data->is_object()) throw JsonTypeError("'data' is not an object");
    return T::fromJson(*data);
  }
}

}  // namespace veltra
