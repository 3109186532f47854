// The account controller's description of this device: the platform's facts, the system locale,
// the package's version and the geo-IP answer.

#include "controller/user_controller.h"
#include "controller/user_controller_support.h"

#include "common/global_data.h"
#include "generated/l10n.h"
#include "utils/ip_util/ip_utils.h"
#include "veltra/platform/device_info.h"

#include <QCoreApplication>
#include <QUuid>

namespace veltra {

using namespace account_support;

QCoro::Task<> UserController::_initData() {
  QPointer<UserController> self(this);
  try {
    UserDevice& device = GlobalData::account({}).userDevice;
    const platform::DeviceInfo info = deviceReader_();
    device.brand = "Windows";
    device.deviceName = info.computerName;
    device.model = info.productName;
    device.osName = "Windows";
    device.osType = "Windows";
    device.osVersion = info.displayVersion;
    device.flavor = "Windows";
    if (!info.machineId.empty()) {
      device.uuid = info.machineId;
    } else if (!device.uuid || device.uuid->empty()) {
      // Without a machine identifier every such machine would share one guest account: a
      // generated identifier, kept in the saved state, stands in for it.
      device.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
      AppLogger::warn(QStringLiteral("no machine identifier; using a generated device id"));
    }

    try {
      const DeviceLocale locale = deviceLocale(systemLocale_());
      device.language = locale.language;
      device.deviceCountryCode = locale.countryCode;
    } catch (...) {
      AppLogger::warn(QStringLiteral("locale read failed: ") + describeException(std::current_exception()));
    }

    platform::PackageInfo package = packageReader_();
    if (package.productVersion.empty() && QCoreApplication::instance() != nullptr) {
      package.productVersion = QCoreApplication::applicationVersion().toStdString();
    }
    if (package.internalName.empty() && QCoreApplication::instance() != nullptr) {
      package.internalName = QCoreApplication::applicationName().toStdString();
    }
    const std::string& product = package.productVersion;
    const auto plus = product.find('+');
    device.appVersionName = QString::fromStdString(product.substr(0, plus)).trimmed().toStdString();
    device.appVersionCode.reset();
    if (plus != std::string::npos) {
      bool ok = false;
      const qlonglong code = QString::fromStdString(product.substr(plus + 1)).trimmed().toLongLong(&ok);
      if (ok) device.appVersionCode = code;
    }
    device.packageName = package.internalName;

    getIpData();
    loginGuest();
  } catch (...) {
    AppLogger::error(QStringLiteral("initData failed"), describeException(std::current_exception()));
  }
  if (self) initDone_ = true;
  co_return;
}

UserController::DeviceLocale UserController::deviceLocale(const QLocale& locale) {
  LocaleTag tag = LocaleTag::fromQLocale(locale);
  // The device's country is the system locale's territory, also when it is only the likely
  // one for the language (pt_BR), which the locale tag leaves out.
  if (!tag.countryCode && locale.territory() != QLocale::AnyTerritory) {
    tag.countryCode = QLocale::territoryToCode(locale.territory()).toStdString();
  }
  // The identifier as the system names it: language, the script when it is part of the name
  // (sr_Latn_RS; Qt's own name() drops it), the region; joined by underscores.
  DeviceLocale out;
  out.language = tag.languageCode;
  if (tag.scriptCode) out.language += "_" + *tag.scriptCode;
  if (tag.countryCode) out.language += "_" + *tag.countryCode;
  out.countryCode = tag.canonicalCountryCode();
  return out;
}

void UserController::getIpData() { startDetached(_ipData(), QStringLiteral("getIpData failed")); }

QCoro::Task<> UserController::_ipData() {
  QPointer<UserController> self(this);
  try {
    const IpModel ip = co_await IpUtils::instance().getIpInfo();
    if (!self) co_return;
    UserDevice& device = GlobalData::account({}).userDevice;
    device.lon = ip.lon;
    device.lat = ip.lat;
    device.countryCode = ip.countryCode;
    device.country = ip.country;
    device.region = ip.region;
    device.city = ip.city;
    device.ipAddress = ip.ip;
    device.isp = ip.isp;
    if (hooks_.refreshNodes) hooks_.refreshNodes();
  } catch (...) {
    AppLogger::error(QStringLiteral("getIpData failed"), describeException(std::current_exception()));
  }
}

}  // namespace veltra
