#pragma once

// The backend's response envelope: {"code", "msg", "data"}, with data decoded by type.

#include "model/json_converter_registry.h"

namespace veltra {

// Without a type argument the payload stays as decoded JSON.
template <typename T = Json>
struct BaseResp {
  std::optional<std::int64_t> code;  // 0 is success; absent is a failure like any other code
  std::optional<std::string> msg;    // the user-facing error text when code is not 0
  std::optional<T> data;

  bool isSuccess() const { return code && *code == 0; }

  // "code" must be a JSON integer and "msg" a text, each or absent; "data" goes through the
  // registry. Throws JsonTypeError otherwise, and when the payload does not fit T.
  static BaseResp fromJson(const Json& obj,
                           const JsonConverterRegistry& registry = JsonConverterRegistry::instance()) {
    jsonio::requireObject(obj, "response");
    BaseResp out;
    if (const Json* code = jsonio::member(obj, "code")) {
      if (!code->is_number_integer()) {
        throw JsonTypeError(std::string("'code' must be an integer, found ") + code->type_name());
      }
      out.code = jsonio::readInt(*code, "code");
    }
    if (const Json* msg = jsonio::member(obj, "msg")) {
      out.msg = jsonio::readText(*msg, "msg");
    }
    out.data = registry.convert<T>(jsonio::member(obj, "data"));
    return out;
  }
};

// Registers the decoders of every backend model: UserData, WebTokenData, UserSession,
// VpnNodeList, PlanData, OrderData, UpdateModel, FreeTime, MessageData, in that order.
void initJsonConverters();

}  // namespace veltra
