// The settings list's logic: the service row over a fake availability check, the installer
// lookup and hand-over, and the proxy-port field.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "channel/windows_service_client.h"
#include "controller/setting_controller.h"
#include "fake_controllers.h"
#include "services/config_transformer_service.h"
#include "generated/l10n.h"
#include "settings_fixture.h"
#include "utils/completion.h"
#include "veltra/platform/process_info.h"
#include "veltra/test/qt_async.h"

using namespace veltra;

namespace {

// The node controller's services with the real configuration transformer behind the port.
class TransformerPortServices : public test::IdleNodeServices {
 public:
  explicit TransformerPortServices(std::shared_ptr<ConfigTransformerService> transformer)
      : transformer_(std::move(transformer)) {
    QObject::connect(transformer_.get(), &ConfigTransformerService::proxyPortChanged, this,
                     &NodeServices::proxyPortChanged);
  }
  QString proxyPort() const override { return transformer_->proxyPort(); }
  void setProxyPort(const QString& p) override { transformer_->setProxyPort(p); }

 private:
  std::shared_ptr<ConfigTransformerService> transformer_;
};

// Availability checks that answer when the test says so.
struct ScriptedService {
  std::vector<std::shared_ptr<Completion<bool>>> pending;
  SettingController::AvailabilityCheck check() {
    return [this]() -> QCoro::Task<bool> {
      auto answer = Completion<bool>::create();
      pending.push_back(answer);
      const bool value = co_await *answer;
      co_return value;
    };
  }
};

// Records what was handed to the desktop; refuses when told to.
struct RecordingOpener {
  QStringList opened;
  bool fail = false;
  ServiceInstaller::Opener opener() {
    return [this](QString path) -> QCoro::Task<platform::DesktopOpenResult> {
      opened.append(path);
      co_return platform::DesktopOpenResult{!fail, fail ? "refused" : ""};
    };
  }
};

// The service at the other end of the real service client's pipe: each exchange answers as the
// test says. The state is shared with the client's worker threads, which may outlive the test.
class ScriptedPipe {
 public:
  enum class Answer { ok, notOk, absent, garbage, gated, hang };

  void set(Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answer = answer;
    state_->open = false;
  }
  // Lets a gated exchange answer "ok"; ends a hanging one.
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->wake.notify_all();
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  std::shared_ptr<const WindowsPipeRpcClient> client(std::chrono::milliseconds timeout) const {
    WindowsPipeRpcClient::Settings settings = WindowsPipeRpcClient::defaultSettings();
    settings.defaultTimeout = timeout;
    settings.exchange = [state = state_](const std::string& request, std::chrono::milliseconds limit) {
      std::unique_lock lock(state->mutex);
      state->requests.push_back(request);
      switch (state->answer) {
        case Answer::ok:
          return std::string(R"({"id":"1","ok":true})");
        case Answer::notOk:
          return std::string(R"({"id":"1","ok":false,"error":"core host failed"})");
        case Answer::absent:
          throw WindowsPipeException(2);
        case Answer::garbage:
          return std::string("\x01not json");
        case Answer::gated:
        case Answer::hang:
          state->wake.wait_for(lock, limit, [&] { return state->open; });
          return std::string(R"({"id":"1","ok":true})");
      }
      return std::string();
    };
    return std::make_shared<const WindowsPipeRpcClient>(std::move(settings));
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    Answer answer = Answer::ok;
    bool open = false;
    std::vector<std::string> requests;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SettingLogic : public veltra::test::SettingsFixture {
 protected:
  void makeFiles(const QStringList& names) {
    for (const QString& name : names) {
      QFile f(QDir(program_).filePath(name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
  }
  std::unique_ptr<SettingController> controller() {
    SettingController::Dependencies deps;
    deps.isAvailable = service_.check();
    deps.installer =
        std::make_shared<ServiceInstaller>(program_, ServiceInstaller::FileProbe{}, opener_.opener());
    deps.port = {[this] { return storedPort_; },
                 [this](const QString& p) {
                   storedPort_ = p;
                   ++portWrites_;
                 }};
    return std::make_unique<SettingController>(std::move(deps));
  }
  void SetUp() override {
    SettingsFixture::SetUp();
    program_ = path("program");
    ASSERT_TRUE(QDir().mkpath(program_));
  }
  void TearDown() override {
    pipe_.open();
    WindowsServiceClient::setRpcForTesting(nullptr);
    SettingsFixture::TearDown();
  }

  QString program_;
  ScriptedPipe pipe_;
  ScriptedService service_;
  RecordingOpener opener_;
  QString storedPort_ = "20080";
  int portWrites_ = 0;
};

}  // namespace

TEST_F(SettingLogic, ServiceRowFollowsTheLatestAnsweredCheck) {
  auto settings = controller();
  int redraws = 0;
  QObject::connect(settings.get(), &SettingController::serviceChanged, [&] { ++redraws; });

  auto first = settings->checkService();
  ASSERT_EQ(service_.pending.size(), 1u);
  EXPECT_TRUE(settings->serviceCheckPending());
  EXPECT_EQ(settings->serviceStatusText(), "Service Missing");
  EXPECT_EQ(settings->serviceActionText(), "Repair");

  service_.pending[0]->complete(true);
  veltra::test::runTask(std::move(first));
  EXPECT_EQ(settings->serviceStatusText(), "Service Normal");
  EXPECT_EQ(settings->serviceActionText(), "Reinstall");
  EXPECT_EQ(redraws, 1);

  // A tap on "Reinstall" still runs the installer, then checks again; meanwhile the row keeps
  // the previous outcome.
  makeFiles({"veltra-service-installer.exe"});
  auto repair = settings->repairService();
  ASSERT_EQ(service_.pending.size(), 2u);
  EXPECT_EQ(opener_.opened,
            QStringList{QDir::toNativeSeparators(QDir(program_).filePath("veltra-service-installer.exe"))});
  EXPECT_EQ(settings->serviceStatusText(), "Service Normal");
  service_.pending[1]->complete(false);
  veltra::test::runTask(std::move(repair));
  EXPECT_EQ(settings->serviceStatusText(), "Service Missing");
  EXPECT_TRUE(toasts().isEmpty());

  // Two checks overlap and the older answers last: the newer outcome stays.
  auto older = settings->checkService();
  auto newer = settings->checkService();
  service_.pending[3]->complete(true);
  veltra::test::runTask(std::move(newer));
  service_.pending[2]->complete(false);
  veltra::test::runTask(std::move(older));
  EXPECT_TRUE(settings->serviceAvailable());
  EXPECT_FALSE(settings->serviceCheckPending());
}

// The row over the real service client (its default check), with the service's side of the pipe
// scripted: every way the service can fail to answer reads as "Service Missing".
TEST_F(SettingLogic, ServiceRowOverTheServiceClientsPipe) {
  using Answer = ScriptedPipe::Answer;
  WindowsServiceClient::setRpcForTesting(pipe_.client(std::chrono::seconds(10)));
  SettingController::Dependencies deps;  // no check given: WindowsServiceClient::isAvailable
  deps.port = SettingController::nodePort({});
  deps.installer =
      std::make_shared<ServiceInstaller>(program_, ServiceInstaller::FileProbe{}, opener_.opener());
  SettingController settings(deps);
  auto answered = [&](Answer answer) {
    pipe_.set(answer);
    veltra::test::runTask(settings.checkService());
    return settings.serviceStatusText() + " / " + settings.serviceActionText();
  };

  // Until the service answers, the row reads "Missing".
  pipe_.set(Answer::gated);
  auto first = settings.checkService();
  EXPECT_TRUE(settings.serviceCheckPending());
  EXPECT_EQ(settings.serviceStatusText(), "Service Missing");
  EXPECT_EQ(settings.serviceActionText(), "Repair");
  pipe_.open();
  veltra::test::runTask(std::move(first));
  EXPECT_EQ(settings.serviceStatusText(), "Service Normal");
  EXPECT_EQ(settings.serviceActionText(), "Reinstall");
  ASSERT_EQ(pipe_.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(pipe_.requests()[0])["action"], "ping");

  // "Reinstall" hands the installer over and asks again; the service is gone now.
  makeFiles({"veltra-service-installer.exe"});
  pipe_.set(Answer::absent);
  veltra::test::runTask(settings.repairService());
  EXPECT_EQ(opener_.opened.size(), 1);
  EXPECT_EQ(settings.serviceStatusText(), "Service Missing");
  EXPECT_EQ(pipe_.requests().size(), 2u);

  EXPECT_EQ(answered(Answer::ok), "Service Normal / Reinstall");
  EXPECT_EQ(answered(Answer::notOk), "Service Missing / Repair");
  EXPECT_EQ(answered(Answer::ok), "Service Normal / Reinstall");
  EXPECT_EQ(answered(Answer::garbage), "Service Missing / Repair");
  EXPECT_EQ(answered(Answer::ok), "Service Normal / Reinstall");

  // A service that hangs: the row keeps its last outcome while the check waits, and reads
  // "Missing" once the client's time-out ends it (shortened here: the test waits for it).
  WindowsServiceClient::setRpcForTesting(pipe_.client(std::chrono::milliseconds(300)));
  pipe_.set(Answer::hang);
  auto hanging = settings.checkService();
  EXPECT_EQ(settings.serviceStatusText(), "Service Normal");
  veltra::test::runTask(std::move(hanging));
  EXPECT_EQ(settings.serviceStatusText(), "Service Missing");
  EXPECT_FALSE(settings.serviceCheckPending());
  EXPECT_TRUE(toasts().isEmpty());
}

TEST_F(SettingLogic, AFailingCheckCountsAsMissingAndAHangingOneLeavesTheRowAlone) {
  SettingController::Dependencies deps;
  deps.isAvailable = []() -> QCoro::Task<bool> {
    throw std::runtime_error("pipe broken");
    co_return true;
  };
  deps.port = SettingController::nodePort({});
  deps.installer =
      std::make_shared<ServiceInstaller>(program_, ServiceInstaller::FileProbe{}, opener_.opener());
  SettingController failing(deps);
  veltra::test::runTask(failing.checkService());
  EXPECT_FALSE(failing.serviceAvailable());

  // A service that never answers: the row stays "Missing"; destroying the controller while the
  // check waits is safe.
  auto hanging = controller();
  auto task = hanging->checkService();
  EXPECT_EQ(hanging->serviceStatusText(), "Service Missing");
  hanging.reset();
  service_.pending[0]->complete(true);
  veltra::test::runTask(std::move(task));
}

TEST_F(SettingLogic, InstallerLookupTakesTheFirstFileOfTheProgramsOwnFolder) {
  struct Case {
    QStringList present;
    const char* chosen;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {{"veltra-service-installer.exe", "veltra-service-install.bat", "veltra-service-install.ps1"},
       "veltra-service-installer.exe"},
      {{"veltra-service-install.bat", "veltra-service-install.ps1"}, "veltra-service-install.bat"},
      {{"veltra-service-install.ps1"}, "veltra-service-install.ps1"},
      {{"veltra-service-installer.EXE.txt", "installer.exe"}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    QSet<QString> files(c.present.begin(), c.present.end());
    ServiceInstaller installer(
        "/opt/veltra",
        [&](const QString& p) {
          return p.startsWith(QDir::toNativeSeparators("/opt/veltra/")) &&
                 files.contains(QFileInfo(p).fileName());
        },
        opener_.opener());
    const auto found = installer.findInstaller();
    if (c.chosen == nullptr) {
      EXPECT_FALSE(found) << c.present.join(',').toStdString();
    } else {
      ASSERT_TRUE(found) << c.chosen;
      EXPECT_EQ(*found, QDir::toNativeSeparators(QString("/opt/veltra/") + c.chosen));
    }
  }
  // The real probe: a folder of that name is no installer; a relative folder finds nothing.
  ASSERT_TRUE(QDir(program_).mkdir("veltra-service-installer.exe"));
  makeFiles({"veltra-service-install.ps1"});
  ServiceInstaller real(program_, {}, opener_.opener());
  EXPECT_EQ(real.findInstaller(),
            QDir::toNativeSeparators(QDir(program_).filePath("veltra-service-install.ps1")));
  EXPECT_FALSE(ServiceInstaller("relative/folder", {}, opener_.opener()).findInstaller());
  // By default the program's own folder is searched, never the user-writable runtime folder.
  EXPECT_EQ(ServiceInstaller::defaultProgramFolder(), QString::fromStdString(platform::executableDir()));
  EXPECT_EQ(ServiceInstaller().programFolder(), ServiceInstaller::defaultProgramFolder());
}

TEST_F(SettingLogic, WithoutAnInstallerTheFolderIsOpenedAndTheUserIsTold) {
  auto settings = controller();
  auto repair = settings->repairService();
  ASSERT_EQ(service_.pending.size(), 1u);  // the check runs again afterwards
  service_.pending[0]->complete(false);
  veltra::test::runTask(std::move(repair));
  EXPECT_EQ(opener_.opened, QStringList{QDir::toNativeSeparators(program_)});
  EXPECT_EQ(toasts(), QStringList{"Installer not found, please reinstall the application"});

  // The folder cannot be opened (no file manager): the same message, nothing else breaks.
  clearToasts();
  opener_.fail = true;
  auto again = settings->repairService();
  service_.pending[1]->complete(false);
  veltra::test::runTask(std::move(again));
  EXPECT_EQ(toasts(), QStringList{"Installer not found, please reinstall the application"});
}

TEST_F(SettingLogic, AnInstallerThatCannotBeStartedIsReportedAndTheRowChecksAgain) {
  makeFiles({"veltra-service-install.bat"});
  opener_.fail = true;
  auto settings = controller();
  auto repair = settings->repairService();
  ASSERT_EQ(service_.pending.size(), 1u);
  service_.pending[0]->complete(true);
  veltra::test::runTask(std::move(repair));
  EXPECT_EQ(toasts(), QStringList{"The installer could not be started."});
  EXPECT_TRUE(settings->serviceAvailable());
}

// A double tap on the row while the installer is being handed over starts it once.
TEST_F(SettingLogic, ADoubleTapStartsTheInstallerOnce) {
  makeFiles({"veltra-service-installer.exe"});
  auto handed = Completion<platform::DesktopOpenResult>::create();
  int starts = 0;
  SettingController::Dependencies deps;
  deps.isAvailable = service_.check();
  deps.port = SettingController::nodePort({});
  deps.installer = std::make_shared<ServiceInstaller>(
      program_, ServiceInstaller::FileProbe{}, [&](QString) -> QCoro::Task<platform::DesktopOpenResult> {
        ++starts;
        const platform::DesktopOpenResult result = co_await *handed;
        co_return result;
      });
  SettingController settings(std::move(deps));
  auto first = settings.repairService();
  auto second = settings.repairService();
  EXPECT_EQ(starts, 1);
  handed->complete(platform::DesktopOpenResult{true, {}});
  veltra::test::runTask(std::move(second));
  ASSERT_EQ(service_.pending.size(), 1u);  // one check after the one run
  service_.pending[0]->complete(true);
  veltra::test::runTask(std::move(first));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(toasts().isEmpty());

  // Once the run has ended, a tap starts it again.
  handed = Completion<platform::DesktopOpenResult>::create();
  handed->complete(platform::DesktopOpenResult{true, {}});
  auto third = settings.repairService();
  ASSERT_EQ(service_.pending.size(), 2u);
  service_.pending[1]->complete(true);
  veltra::test::runTask(std::move(third));
  EXPECT_EQ(starts, 2);
}

TEST_F(SettingLogic, ProxyPortIsStoredOnlyWhenValidAndTheFieldShowsWhatIsStored) {
  auto settings = controller();
  EXPECT_EQ(settings->commitProxyPort("08080"), "08080");
  EXPECT_EQ(storedPort_, "08080");
  EXPECT_EQ(settings->commitProxyPort("08080"), "08080");  // unchanged text is stored again
  EXPECT_EQ(portWrites_, 2);
  EXPECT_TRUE(toasts().isEmpty());

  for (const QString& bad : {QString(), QString("0"), QString("70000"), QString(" 80"), QString("80a"),
                             QString(10000, '9'), QString("\U0001F600"), QString("\u0668\u0660")}) {
    clearToasts();
    EXPECT_EQ(settings->commitProxyPort(bad), "08080") << bad.left(20).toStdString();
    EXPECT_EQ(toasts(), QStringList{"Invalid Port Number,please check (1-65535)"});
  }
  EXPECT_EQ(storedPort_, "08080");
  EXPECT_EQ(portWrites_, 2);
}

// The port has one writer, the configuration transformer, which the node controller hands it to:
// the settings controller goes the same way, so the port a connect uses is the one the user
// committed.
TEST_F(SettingLogic, TheNodeControllersPortStoreHandsThePortToItsOneWriter) {
  GlobalData::appDataForTesting().proxyPort = "7000";
  auto transformer = std::make_shared<ConfigTransformerService>();
  auto services = std::make_shared<TransformerPortServices>(transformer);
  {
    SettingController::Dependencies without;
    without.port = SettingController::nodePort({});
    SettingController settings(std::move(without));
    EXPECT_EQ(settings.proxyPort(), "7000");  // no node controller: the saved port is shown
    EXPECT_THROW(settings.commitProxyPort("8000"), std::runtime_error);
    EXPECT_EQ(GlobalData::appData().proxyPort, "7000");
  }
  EXPECT_THROW(SettingController(SettingController::Dependencies{}), std::invalid_argument);

  auto node = std::make_shared<NodeController>(services);
  SettingController::Dependencies deps;
  deps.port = SettingController::nodePort(node);
  SettingController settings(std::move(deps));
  int notified = 0;
  QObject::connect(node.get(), &NodeController::settingsChanged, [&] { ++notified; });
  EXPECT_EQ(settings.commitProxyPort("08080"), "08080");  // stored as typed
  EXPECT_EQ(transformer->proxyPort(), "08080");
  EXPECT_EQ(GlobalData::appData().proxyPort, "08080");
  EXPECT_TRUE(GlobalData::hasPendingSave());
  EXPECT_EQ(notified, 1);

  // The transformer writes the port it puts into a node's configuration back into the same
  // field, which every reader then sees.
  transformer->transformConfig(QStringLiteral(R"({"mixed-port": 1})"));
  EXPECT_EQ(notified, 2);  // the owner's own change reaches the node controller's listeners too
  EXPECT_EQ(GlobalData::appData().proxyPort, "8080");
  EXPECT_EQ(settings.proxyPort(), "8080");
  EXPECT_EQ(node->proxyPort(), "8080");
}
