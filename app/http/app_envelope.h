#pragma once

// Unwrapping the backend's envelope {"code", "msg", "data"} for AppHttp's typed calls.

#include "model/base_resp.h"

#include <QString>

#include <type_traits>

namespace veltra {

namespace envelope_detail {
[[noreturn]] void throwApiError(const QString& text);
}  // namespace envelope_detail

// The envelope's data as T when its code is 0; ApiRefusal with its message ("" when absent)
// otherwise. A model type needs data; Json takes it as decoded (null when absent). An answer that
// is not an object, or an envelope or payload of the wrong types, is a JsonTypeError.
template <typename T>
T unwrapEnvelope(const Json& answer) {
  if (!answer.is_object()) throw JsonTypeError("the answer is not a JSON object");
  BaseResp<T> envelope = BaseResp<T>::fromJson(answer);
  if (!envelope.isSuccess())
    envelope_detail::throwApiError(QString::fromStdString(envelope.msg.value_or(std::string())));
  if constexpr (std::is_same_v<T, Json>) {
    return envelope.data ? std::move(*envelope.data) : Json(nullptr);
  } else {
    if (!envelope.data) throw JsonTypeError("'data' is missing");
    return std::move(*envelope.data);
  }
}

}  // namespace veltra
