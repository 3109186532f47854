// A first start that cannot reach the servers: after the first failed round the node list shows
// a message in the user's language with Try Again in place of the turning ring, and Try Again
// asks once more at once. The account controller runs against the local backend over HTTPS; the
// node list's fetches are the test's to answer.

#include "account_fixture.h"
#include "fake_node_services.h"

#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "generated/l10n.h"
#include "ui/pages/home/home_page.h"
#include "ui/pages/home/node_list_model.h"
#include "ui/widgets/progress_ring.h"
#include "veltra/test/ui_test_window.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QListView>
#include <QPushButton>
#include <QTest>

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::spinFor;
using test::spinUntil;

VpnNodeList twoNodes() {
  VpnNodeList list;
  VpnNode automatic;
  automatic.id = -1;
  automatic.area = "auto";
  automatic.name = "Auto Select";
  VpnNode frankfurt;
  frankfurt.id = 11;
  frankfurt.area = "de";
  frankfurt.name = "Frankfurt 01";
  list.list = std::vector<VpnNode>{automatic, frankfurt};
  return list;
}

class HomeOfflineTest : public test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    AppLogger::initAt(logDir_.path());
    services_ = std::make_shared<test::FakeNodeServices>();
    // A failed guest sign-in waits until the test lets it go on (or Try Again ends the wait).
    controller_->setDelayForTesting([this](std::chrono::milliseconds wait) -> QCoro::Task<> {
      waits_.push_back(wait);
      while (!waitsOver_) co_await QCoro::sleepFor(5ms);
    });
    UserController::UiHooks hooks;
    hooks.toPage = [](const QString&) {};
    hooks.refreshNodes = [this] {
      if (nodes_) nodes_->getData();
    };
    controller_->setHooksForTesting(hooks);
  }
  void TearDown() override {
    waitsOver_ = true;
    window_.reset();
    services_->endAll();
    spinFor(20ms);
    nodes_ = nullptr;
    test::useLanguage("en");
    AccountTest::TearDown();
  }

  // A first start: no list saved, the node controller's first fetch on its way.
  HomePage* startHome(const QString& language) {
    test::useLanguage(language);
    GlobalData::appDataForTesting().nodeList.clear();
    auto nodes = std::make_shared<NodeController>(services_);
    nodes_ = nodes.get();
    ControllerRegistry::put(nodes);
    spinFor(1ms);
    window_ = std::make_unique<test::UiTestWindow>();
    auto* page = new HomePage();
    window_->setContent(page);
    QApplication::processEvents();
    return page;
  }

  // What the list shows under its rows: the ring, the message or nothing.
  static std::string shown(HomePage* page) {
    auto* offline = page->findChild<QWidget*>("nodeListOffline");
    if (offline == nullptr) return "no message to show";
    const bool ring = page->findChild<ProgressRing*>("nodeListLoading")->isVisibleTo(page);
    const bool message = offline->isVisibleTo(page);
    return ring && message ? "both" : ring ? "ring" : message ? "message" : "nothing";
  }

  static void expectMessageInside(HomePage* page) {
    auto* text = page->findChild<QLabel*>("nodeListOfflineText");
    auto* button = page->findChild<QPushButton*>("tryAgainButton");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(text->text(), S::of().serverListUnreachable());
    EXPECT_EQ(button->text(), S::of().tryAgain());
    // The whole message and its button lie inside the list, under its rows.
    const QRect viewport(QPoint(0, 0), page->nodeList()->viewport()->size());
    EXPECT_TRUE(viewport.contains(page->findChild<QWidget*>("nodeListOffline")->geometry()));
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
  }

  static void pressTryAgain(HomePage* page) {
    QTest::mouseClick(page->findChild<QPushButton*>("tryAgainButton"), Qt::LeftButton);
  }

  std::shared_ptr<test::FakeNodeServices> services_;
  NodeController* nodes_ = nullptr;
  std::unique_ptr<test::UiTestWindow> window_;
  std::vector<std::chrono::milliseconds> waits_;
  bool waitsOver_ = false;
  QTemporaryDir logDir_;
  std::string log() const {
    QFile file(AppLogger::currentFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
  }
};

// Signed in before, nothing saved of the list: the fetch fails, the message shows; Try Again
// asks for the list again, the ring turns while it runs, and the list takes the message's place.
TEST_F(HomeOfflineTest, AFailedListFetchShowsTheMessageAndTryAgainFetchesAgain) {
  signInAsGuest();
  for (const char* language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    services_->fetches.clear();
    HomePage* page = startHome(QString::fromLatin1(language));
    EXPECT_EQ(shown(page), "ring");
    ASSERT_EQ(services_->fetches.size(), 1u);
    services_->fetches[0]->fail(std::make_exception_ptr(std::runtime_error("no endpoint reachable")));
    ASSERT_TRUE(spinUntil([&] { return shown(page) == "message"; })) << shown(page);
    expectMessageInside(page);
    EXPECT_FALSE(test::saveScreenshot(window_.get(), QStringLiteral("home_offline_") + language).isEmpty());

    pressTryAgain(page);
    ASSERT_EQ(services_->fetches.size(), 2u) << "Try Again asked for no list";
    EXPECT_EQ(shown(page), "ring");
    services_->fetches[1]->complete(twoNodes());
    ASSERT_TRUE(spinUntil([&] { return shown(page) == "nothing"; })) << shown(page);
    EXPECT_EQ(page->nodeModel()->rowCount(), 2);
    ControllerRegistry::remove<NodeController>();
  }
}

// A first start without an account: the guest sign-in fails, and with it the round, while the
// list waits for an account. Try Again ends the sign-in's wait at once: it signs in, and its
// success asks for the list.
TEST_F(HomeOfflineTest, AFailedGuestSignInShowsTheMessageAndTryAgainSignsInAtOnce) {
  GlobalData::appDataForTesting().userDevice.uuid = "MID-1";
  scriptAction("POST", "/v1/user/login", test::RouteScript::Action::Reset);
  HomePage* page = startHome(QStringLiteral("en"));
  controller_->loginGuest();
  ASSERT_TRUE(spinUntil([&] { return shown(page) == "message"; })) << shown(page);
  expectMessageInside(page);
  ASSERT_EQ(waits_.size(), 1u);

  // The servers answer again; the sign-in is still waiting out its first wait.
  backend_->clearScripts();
  const int logins = backend_->count("/v1/user/login");
  pressTryAgain(page);
  EXPECT_EQ(shown(page), "ring");
  ASSERT_TRUE(spinUntil([&] { return GlobalData::appData().isSignedIn(); }))
      << "Try Again did not sign in; logins asked: " << backend_->count("/v1/user/login") - logins << log();
  EXPECT_EQ(waits_.size(), 1u) << "the sign-in waited again";
  EXPECT_EQ(backend_->count("/v1/user/login"), logins + 1);
  // The account's list.
  ASSERT_TRUE(spinUntil([&] { return services_->fetches.size() == 2; }));
  services_->fetches[1]->complete(twoNodes());
  ASSERT_TRUE(spinUntil([&] { return shown(page) == "nothing"; })) << shown(page);
}

}  // namespace
}  // namespace veltra
