// A start from the built layout: the rule sets and the TUN driver asset are found where the
// start-up looks for them, with no failure line in the log, and the tray icon beside them.

#include "channel/clash_core_client.h"
#include "common/app_logger.h"
#include "common/global_data.h"
#include "common/preference_store.h"
#include "common/runtime_paths.h"
#include "di/init_services.h"
#include "di/service_registry.h"
#include "fake_core.h"
#include "services/config_transformer_core.h"
#include "services/config_transformer_service.h"
#include "services/node_ping_service.h"
#include "services/system_proxy_service.h"
#include "services/traffic_monitor_service.h"
#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>

namespace veltra {
namespace {

using test::FakeCore;
using test::runTask;

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(EngineAssets, AStartFromTheBuiltLayoutFindsTheRuleSetsAndTheTunDriver) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString runtime = dir.filePath("runtime");
  ASSERT_TRUE(QDir().mkpath(runtime));
  ClashCoreConst::resetForTesting();
  ClashCoreConst::setAppSupportPath(runtime);
  PreferenceStore::setSharedDirectory(dir.filePath("prefs"));
  GlobalData::resetForTesting();
  AppLogger::initAt(dir.filePath("log"));
  ServiceRegistry::clear();
  ClashCoreClient::resetForTesting();  // the real asset bundle and library search

  // The application's own services with their own asset folders; only the system's proxy
  // settings and the backend stay out of reach.
  auto core = std::make_shared<FakeCore>();
  ServiceFactories f = ServiceFactories::defaults();
  f.systemProxy = [] { return std::make_shared<SystemProxyService>(SystemProxyService::Options{}); };
  f.traffic = [core] {
    TrafficMonitorService::Deps d;
    d.controller = core;
    return std::make_shared<TrafficMonitorService>(std::move(d));
  };
  f.vpn = [core] {
    VpnConnectionService::Deps d;
    d.core = core;
    d.backend.getKillSwitchConfig = [](Json) -> QCoro::Task<DecodedBody> {
      co_return DecodedBody::fromJson(Json::object());
    };
    return std::make_shared<VpnConnectionService>(std::move(d));
  };
  runTask(initServices(f));
  EXPECT_TRUE(runTask(ClashCoreClient::initBinary()));

  const QString log = QString::fromUtf8(readAll(AppLogger::currentFilePath()));
  EXPECT_FALSE(log.contains("initSrs failed")) << log.toStdString();
  EXPECT_FALSE(log.contains("wintun.dll asset load failed")) << log.toStdString();
  EXPECT_FALSE(log.contains("wintun.dll copy failed")) << log.toStdString();

  const QString source = QStringLiteral(VELTRA_ASSETS_SOURCE);
  for (const RuleSetRow& row : builtInRuleSets()) {
    const QByteArray copied = readAll(QDir(runtime).filePath(row.path));
    EXPECT_FALSE(copied.isEmpty()) << row.path;
    EXPECT_EQ(copied, readAll(QDir(source).filePath(QStringLiteral("core/srs/") + row.path))) << row.path;
  }
  const QByteArray driver = readAll(source + "/wintun/bin/amd64/wintun.dll");
  ASSERT_FALSE(driver.isEmpty());
  EXPECT_EQ(readAll(QDir(runtime).filePath("wintun.dll")), driver);
  // The disk layout beside the program carries the driver too, for a bundle without it.
  const auto onDisk = ClashCoreClient::_findWintunOnDisk(QStringLiteral("amd64"));
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_TRUE(onDisk->startsWith(QDir::cleanPath(Paths::assets())));
  // The tray's icon is where the application root looks for it, and it reads as an image.
  QImageReader trayIcon(QDir(Paths::assets()).filePath(QStringLiteral("images/app_icon.ico")));
  EXPECT_TRUE(trayIcon.canRead()) << trayIcon.fileName().toStdString() << ": "
                                  << trayIcon.errorString().toStdString();

  ServiceRegistry::clear();
  AppLogger::resetForTesting();
  GlobalData::resetForTesting();
  ClashCoreConst::resetForTesting();
}

}  // namespace
}  // namespace veltra
