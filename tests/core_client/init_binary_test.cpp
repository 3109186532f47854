#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <map>

#include "channel/clash_core_client.h"
#include "common/app_logger.h"
#include "common/runtime_paths.h"
#include "veltra/test/qt_async.h"

namespace veltra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

TEST(WindowsArchFolder, FromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  const std::pair<Env, const char*> cases[] = {
      {{{"PROCESSOR_ARCHITECTURE", "AMD64"}}, "amd64"},
      {{{"PROCESSOR_ARCHITECTURE", "ARM64"}}, "arm64"},
      {{{"PROCESSOR_ARCHITECTURE", "ARM"}}, "arm"},
      {{{"PROCESSOR_ARCHITECTURE", "x86"}}, "x86"},
      {{{"PROCESSOR_ARCHITECTURE", "x86_64"}}, "amd64"},
      {{}, "amd64"},
      {{{"PROCESSOR_ARCHITECTURE", "x86"}, {"PROCESSOR_ARCHITEW6432", "AMD64"}}, "amd64"},
      {{{"PROCESSOR_ARCHITECTURE", "IA64"}}, "amd64"},
  };
  for (const auto& [env, expected] : cases) {
    auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(ClashCoreClient::_windowsArchFolder(lookup), expected);
  }
}

class InitBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid() && other_.isValid());
    ClashCoreConst::resetForTesting();
    ClashCoreConst::setAppSupportPath(runtime_.path());
    AppLogger::resetForTesting();
    AppLogger::initAt(other_.filePath("log"));
  }
  void TearDown() override {
    ClashCoreConst::resetForTesting();
    AppLogger::resetForTesting();
  }

  bool init(std::function<std::optional<QByteArray>(const QString&)> asset, QString currentDir = {},
            std::function<VodedovavFfi()> binder = {}) {
    CoreClientDeps deps;
    deps.loadAsset = std::move(asset);
    deps.env = [](const std::string& name) -> std::optional<std::string> {
      if (name == "PROCESSOR_ARCHITECTURE") return std::string("ARM64");
      return std::nullopt;
    };
    deps.assetsDir = other_.filePath("assets-none");
    deps.programDir = other_.filePath("program-none");
    deps.currentDir = currentDir.isEmpty() ? other_.filePath("cwd-none") : currentDir;
    deps.binder = binder ? binder : [] {
      return VodedovavFfi::loadFrom({"/nonexistent/libclash_ffi.so"}, "libclash_ffi.so");
    };
    ClashCoreClient::resetForTesting(std::move(deps));
    return test::runTask(ClashCoreClient::initBinary(), 10s);
  }

  QString target() const { return runtime_.filePath("wintun.dll"); }
  QString log() const {
    AppLogger::flush();
    return QString::fromUtf8(readFile(other_.filePath("log/app.log")));
  }

  QTemporaryDir runtime_;
  QTemporaryDir other_;
};

TEST_F(InitBinary, CopiesTheAssetOfTheArchitectureOnce) {
  QString asked;
  ASSERT_TRUE(init([&](const QString& key) -> std::optional<QByteArray> {
    asked = key;
    return QByteArray("driver-v1");
  }));
  EXPECT_EQ(asked, "assets/wintun/bin/arm64/wintun.dll");
  EXPECT_EQ(readFile(target()), "driver-v1");
  EXPECT_TRUE(QDir(runtime_.path()).entryList(QDir::Files | QDir::Hidden) ==
              QStringList{"wintun.dll"});  // no temp left
  // The missing core library is only a warning.
  EXPECT_THAT(log().toStdString(),
              HasSubstr("vodedovav FFI library not loaded at init: ClashFfiLoadException: failed to load"));

  // An existing copy, even an outdated one, is left alone.
  bool loaded = false;
  ASSERT_TRUE(init([&](const QString&) -> std::optional<QByteArray> {
    loaded = true;
    return QByteArray("driver-v2");
  }));
  EXPECT_FALSE(loaded);
  EXPECT_EQ(readFile(target()), "driver-v1");
}

TEST_F(InitBinary, FallsBackToDiskAndSkipsEmptyAssets) {
  auto missing = [](const QString&) -> std::optional<QByteArray> { throw std::runtime_error("no bundle"); };
  // An empty asset is not written.
  ASSERT_TRUE(init([](const QString&) -> std::optional<QByteArray> { return QByteArray(); }));
  EXPECT_FALSE(QFile::exists(target()));
  EXPECT_THAT(log().toStdString(), HasSubstr("wintun.dll copy failed: asset not found for arm64"));

  // Found under an ancestor of the working folder.
  writeFile(other_.filePath("a/assets/wintun/bin/arm64/wintun.dll"), "from-disk");
  QDir().mkpath(other_.filePath("a/b/c"));
  ASSERT_TRUE(init(missing, other_.filePath("a/b/c")));
  EXPECT_THAT(log().toStdString(), HasSubstr("wintun.dll asset load failed: no bundle"));
  EXPECT_EQ(readFile(target()), "from-disk");
}

TEST_F(InitBinary, WriteFailureFailsAndLeavesNoLibrary) {
  // The runtime folder is a file, so nothing can be written below it.
  ClashCoreConst::resetForTesting();
  const QString blocked = other_.filePath("blocked");
  writeFile(blocked, "x");
  ClashCoreConst::setAppSupportPath(blocked);
  EXPECT_FALSE(init([](const QString&) -> std::optional<QByteArray> { return QByteArray("driver"); }));
  EXPECT_THAT(log().toStdString(), HasSubstr("Failed to initialize core resources"));
  EXPECT_EQ(readFile(blocked), "x");
}

}  // namespace
}  // namespace veltra
