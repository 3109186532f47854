#include "services/core_engine.h"

namespace veltra {

QString toString(ClashCoreStatus status) {
  switch (status) {
    case ClashCoreStatus::disconnected: return QStringLiteral("ClashCoreStatus.disconnected");
    case ClashCoreStatus::connecting: return QStringLiteral("ClashCoreStatus.connecting");
    case ClashCoreStatus::connected: return QStringLiteral("ClashCoreStatus.connected");
    case ClashCoreStatus::disconnecting: return QStringLiteral("ClashCoreStatus.disconnecting");
    case ClashCoreStatus::connectError: return QStringLiteral("ClashCoreStatus.connectError");
    case ClashCoreStatus::none: return QStringLiteral("ClashCoreStatus.none");
  }
  return QStringLiteral("ClashCoreStatus.none");
}

}  // namespace veltra
