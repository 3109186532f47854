/*
 * Registers each backend model's fromJson in the process-wide registry, through which BaseResp<T>
 * decodes its data. It must run before a response of these types is read; running it again only
 * replaces the same entries.
 */
#include "model/base_resp.h"

#include "model/account_extras.h"
#include "model/message_data.h"
#include "model/user_data.h"
#include "model/user_session.h"
#include "model/vpn_node.h"

namespace veltra {

void initJsonConverters() {
  auto& r = JsonConverterRegistry::instance();
  r.registerConverter<UserData>(&UserData::fromJson);
  r.registerConverter<WebTokenData>(&WebTokenData::fromJson);
  r.registerConverter<UserSession>(&UserSession::fromJson);
  r.registerConverter<VpnNodeList>(&VpnNodeList::fromJson);
  r.registerConverter<PlanData>(&PlanData::fromJson);
  r.registerConverter<OrderData>(&OrderData::fromJson);
  r.registerConverter<UpdateModel>(&UpdateModel::fromJson);
  r.registerConverter<FreeTime>(&FreeTime::fromJson);
  r.registerConverter<MessageData>(&MessageData::fromJson);
}

}  // namespace veltra
