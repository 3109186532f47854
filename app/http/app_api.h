#pragma once

// The backend operations, one per path. Callers build the bodies; see each operation for its
// method, path, answer form and replay marking.

#include "http/app_http.h"
#include "model/account_extras.h"
#include "model/message_data.h"
#include "model/user_data.h"
#include "model/user_device.h"
#include "model/user_session.h"
#include "model/vpn_node.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

namespace veltra {

class AppApi {
 public:
  // POST /v1/user/login; the account with its token.
  static QCoro::Task<UserData> login(Json body);
  // GET /v1/user
  static QCoro::Task<UserData> getUserInfo();
  // GET /v1/user/user_session
  static QCoro::Task<UserSession> getUserSession();
  // POST /v1/user/kick_device {"eid"}
  static QCoro::Task<Json> kickOut(Json body);
  // GET /v1/message
  static QCoro::Task<MessageData> getMessage();
  // POST /v1/user/get_free_time {}
  static QCoro::Task<FreeTime> getFreeTime(Json body = Json::object());
  // POST /web/user/token {}
  static QCoro::Task<WebTokenData> getWebToken();
  // POST /v1/app/version
  static QCoro::Task<UpdateModel> updateVersion(Json body);
  // POST /v1/getLoginQrCode {}; {"checkToken", "url"}
  static QCoro::Task<Json> getLoginQrCode();
  // POST /v1/checkLoginQrCode {"checkToken"}; {"isExpired", "userId"}
  static QCoro::Task<Json> checkLoginQrCode(Json body);
  // POST /v1/send_email_code {"email"}
  static QCoro::Task<Json> sendCode(Json body);
  // POST /v1/user/forget_password {"email", "password", "code"}
  static QCoro::Task<Json> forgot(Json body);
  // POST /v2/user/enter_share_code {"userNumber"}
  static QCoro::Task<Json> enterCode(Json body);
  // POST /v2/vpn/node/list {"configVersion": 4}; replayable.
  static QCoro::Task<VpnNodeList> getNodeList(Json body);
  // POST /vpn/node/config/v5, raw; the node's core configuration; replayable.
  static QCoro::Task<Json> getNodeConfig(Json body);
  // POST /v1/vpn/node/auth {"nodeId"}, raw; replayable.
  static QCoro::Task<DecodedBody> getNodeAuth(Json body);
  // POST /v1/killswitch/config {"protocol", "clientVersion", "platform"}, raw; replayable.
  static QCoro::Task<DecodedBody> getKillSwitchConfig(Json body);
  // POST /v1/user/report_traffic (one signed usage report); success means code 0.
  static QCoro::Task<Json> reportUserTraffic(Json body);
  // POST /v1/user/report_conn_telemetry, raw.
  static QCoro::Task<DecodedBody> reportConnTelemetry(Json body);

  // The sign-in body: "loginType", "account", "password" and "email" when given, "device" (the
  // whole record) and "referrer" (its osType).
  static Json loginBody(const std::string& loginType, const std::optional<std::string>& account,
                        const UserDevice& device, const std::optional<std::string>& password = std::nullopt,
                        const std::optional<std::string>& email = std::nullopt);
  // {"userNumber": the text read as an integer, 0 when it is not one}
  static Json enterCodeBody(const QString& typed);
};

}  // namespace veltra
