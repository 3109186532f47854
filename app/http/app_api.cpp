/*
 * Wraps each server endpoint in a coroutine that sends its request through the shared AppHttp
 * instance and hands back either a typed result, a plain Json, or the raw DecodedBody for the
 * caller to read. Account calls first suspend on SignInWait, so their order against a pending
 * sign-in is set here and not by the caller. getNodeConfig alone checks the answer's shape itself
 * and digs out the config object. Two static helpers build the request bodies for login and for
 * entering a friend's invitation code.
 */
#include "http/app_api.h"

#include "http/sign_in_wait.h"

namespace veltra {

namespace {
// The one message that getNodeConfig throws for every answer that does not hold a config object.
const QString kInvalidNodeConfig = QStringLiteral("Invalid node config response");

// Makes an absent value an explicit JSON null, so the key is still sent, unlike the fields that
// are only set when present.
Json optionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
}  // namespace

// The operations that act for the account first wait for a sign-in that is to give the first
// token (SignInWait); the sign-in itself and what needs no account go at once.

QCoro::Task<UserData> AppApi::login(Json body) {
  co_return co_await AppHttp::getInstance().post<UserData>(QStringLiteral("/v1/user/login"), std::move(body));
}

QCoro::Task<UserData> AppApi::getUserInfo() {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().get<UserData>(QStringLiteral("/v1/user"));
}

QCoro::Task<UserSession> AppApi::getUserSession() {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().get<UserSession>(QStringLiteral("/v1/user/user_session"));
}

QCoro::Task<Json> AppApi::kickOut(Json body) {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().post<Json>(QStringLiteral("/v1/user/kick_device"),
                                                       std::move(body));
}

QCoro::Task<MessageData> AppApi::getMessage() {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().get<MessageData>(QStringLiteral("/v1/message"));
}

QCoro::Task<FreeTime> AppApi::getFreeTime(Json body) {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().post<FreeTime>(QStringLiteral("/v1/user/get_free_time"),
                                                           std::move(body));
}

QCoro::Task<WebTokenData> AppApi::getWebToken() {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().post<WebTokenData>(QStringLiteral("/web/user/token"));
}

QCoro::Task<UpdateModel> AppApi::updateVersion(Json body) {
  co_return co_await AppHttp::getInstance().post<UpdateModel>(QStringLiteral("/v1/app/version"),
                                                              std::move(body));
}

QCoro::Task<Json> AppApi::getLoginQrCode() {
  co_return co_await AppHttp::getInstance().post<Json>(QStringLiteral("/v1/getLoginQrCode"));
}

QCoro::Task<Json> AppApi::checkLoginQrCode(Json body) {
  co_return co_await AppHttp::getInstance().post<Json>(QStringLiteral("/v1/checkLoginQrCode"),
                                                       std::move(body));
}

QCoro::Task<Json> AppApi::sendCode(Json body) {
  co_return co_await AppHttp::getInstance().post<Json>(QStringLiteral("/v1/send_email_code"),
                                                       std::move(body));
}

QCoro::Task<Json> AppApi::forgot(Json body) {
  co_return co_await AppHttp::getInstance().post<Json>(QStringLiteral("/v1/user/forget_password"),
                                                       std::move(body));
}

QCoro::Task<Json> AppApi::enterCode(Json body) {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().post<Json>(QStringLiteral("/v2/user/enter_share_code"),
                                                       std::move(body));
}

QCoro::Task<VpnNodeList> AppApi::getNodeList(Json body) {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().post<VpnNodeList>(QStringLiteral("/v2/vpn/node/list"),
                                                              std::move(body), true);
}

QCoro::Task<Json> AppApi::getNodeConfig(Json body) {
  co_await SignInWait::passed();
  const DecodedBody answer =
      co_await AppHttp::getInstance().postRaw(QStringLiteral("/vpn/node/config/v5"), std::move(body), true);
  // A body that is not a JSON object, such as an array, text or an empty answer, is rejected
  // before any lookup.
  if (!answer.isJsonObject()) throw ApiError(kInvalidNodeConfig);
  const Json& object = answer.json;
  // Two answer shapes are accepted: a "data" envelope around an object holding "config", or
  // "config" at the top level. Once "data" is present, the top-level "config" is no longer looked
  // at. An envelope without a usable config is an error even if the top level has one.
  if (object.contains("data")) {
    // unwrapEnvelope may throw its own error before the shape checks below run.
    const Json data = unwrapEnvelope<Json>(object);
    if (data.is_object()) {
      const auto config = data.find("config");
      // "config" must itself be an object. A string or null there counts as invalid.
      if (config != data.end() && config->is_object()) co_return *config;
    }
    throw ApiError(kInvalidNodeConfig);
  }
  const auto config = object.find("config");
  if (config != object.end() && config->is_object()) co_return *config;
  throw ApiError(kInvalidNodeConfig);
}

QCoro::Task<DecodedBody> AppApi::getNodeAuth(Json body) {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().postRaw(QStringLiteral("/v1/vpn/node/auth"), std::move(body),
                                                    true);
}

// Runs without waiting on SignInWait, so it can go out before any sign-in has finished.
QCoro::Task<DecodedBody> AppApi::getKillSwitchConfig(Json body) {
  co_return co_await AppHttp::getInstance().postRaw(QStringLiteral("/v1/killswitch/config"), std::move(body),
                                                    true);
}

QCoro::Task<Json> AppApi::reportUserTraffic(Json body) {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().post<Json>(QStringLiteral("/v1/user/report_traffic"),
                                                       std::move(body));
}

QCoro::Task<DecodedBody> AppApi::reportConnTelemetry(Json body) {
  co_await SignInWait::passed();
  co_return co_await AppHttp::getInstance().postRaw(QStringLiteral("/v1/user/report_conn_telemetry"),
                                                    std::move(body));
}

// In the body, "account" and "referrer" are always present, as null when absent. "password" and
// "email" are left out entirely when absent. The referrer is filled from the device's OS type.
Json AppApi::loginBody(const std::string& loginType, const std::optional<std::string>& account,
                       const UserDevice& device, const std::optional<std::string>& password,
                       const std::optional<std::string>& email) {
  Json body = Json::object();
  body["loginType"] = loginType;
  body["account"] = optionalText(account);
  if (password) body["password"] = *password;
  if (email) body["email"] = *email;
  body["device"] = device.toJson();
  body["referrer"] = optionalText(device.osType);
  return body;
}

// Reads the typed code as a whole number after trimming surrounding whitespace. " 12345 " gives
// 12345. Anything that does not parse, such as "abc", an empty string or a value too large for
// qlonglong, is sent as 0 rather than failing.
Json AppApi::enterCodeBody(const QString& typed) {
  bool ok = false;
  const qlonglong number = typed.trimmed().toLongLong(&ok);
  return Json{{"userNumber", ok ? static_cast<std::int64_t>(number) : 0}};
}

}  // namespace veltra
