/*
 * Tests Navigator's route stack using a route factory that builds a QLabel for "root" and "detail"
 * and rejects every other name. It then checks the table of top-level pages. The navigator tests
 * show that an unknown route throws and leaves the stack as it was. They also show that pop
 * removes the top page but never the root, and that Escape steps back only above the root. The
 * page-table test registers a SettingController before building pages and clears the registry at
 * its end, so no controllers remain for later tests.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

#include "controller/controller_registry.h"
#include "controller/setting_controller.h"
#include "ui/app_controllers.h"
#include "ui/pages/page_table.h"
#include "ui/widgets/navigator.h"
#include "veltra/test/qt_async.h"

namespace veltra {
namespace {

Navigator::RouteFactory table() {
  // The label's text is the route name followed by the "suffix" argument, so a test can tell which
  // arguments built the current page. For any other name the factory returns nullptr, and the
  // tests expect push and the constructor to throw std::invalid_argument for such names.
  return [](Navigator&, const QString& name, const QVariantMap& args) -> QWidget* {
    if (name == "root" || name == "detail") {
      auto* page = new QLabel(name + args.value("suffix").toString());
      page->setObjectName(name);
      return page;
    }
    return nullptr;
  };
}

TEST(NavigatorTest, UnknownRouteThrowsAndLeavesTheStackAlone) {
  Navigator nav(table(), "root");
  nav.push("detail", {{"suffix", "-1"}});
  try {
    nav.push("nowhere");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid route: nowhere");
  }
  EXPECT_EQ(nav.depth(), 2);
  EXPECT_EQ(nav.currentRoute(), "detail");
  EXPECT_EQ(qobject_cast<QLabel*>(nav.currentPage())->text(), "detail-1");
  EXPECT_THROW(Navigator(table(), "nowhere"), std::invalid_argument);
}

TEST(NavigatorTest, PopDeletesThePageAndStopsAtTheRoot) {
  Navigator nav(table(), "root");
  QSignalSpy routes(&nav, &Navigator::routeChanged);
  nav.push("detail");
  QPointer<QWidget> detail = nav.currentPage();
  EXPECT_TRUE(nav.pop());
  EXPECT_EQ(nav.currentRoute(), "root");
  EXPECT_EQ(nav.currentPage()->objectName(), "root");
  EXPECT_FALSE(nav.pop());
  EXPECT_EQ(nav.depth(), 1);
  // Deferred deletions are flushed before the QPointer is checked, because the popped page may be
  // removed through the event loop rather than inside pop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(detail.isNull());
  // Two signals are expected: one for the push to detail and one for the pop back to root. The
  // refused pop at the root emits none.
  ASSERT_EQ(routes.count(), 2);
  EXPECT_EQ(routes.at(1).at(0).toString(), "root");

  nav.push("detail");
  nav.push("detail");
  nav.popToRoot();
  EXPECT_EQ(nav.depth(), 1);
  nav.resetTo("detail");
  EXPECT_EQ(nav.depth(), 1);
  EXPECT_EQ(nav.currentRoute(), "detail");
}

TEST(NavigatorTest, EscapeIsTheBackActionAboveTheRootOnly) {
  Navigator outer(table(), "root");
  outer.push("detail");
  QWidget* page = outer.currentPage();
  // Navigator::of maps a page back to the navigator that holds it.
  EXPECT_EQ(Navigator::of(page), &outer);
  QTest::keyClick(page, Qt::Key_Escape);
  EXPECT_EQ(outer.depth(), 1);
  QTest::keyClick(outer.currentPage(), Qt::Key_Escape);
  EXPECT_EQ(outer.depth(), 1);
}

TEST(PageTableTest, EveryKeyHasAPageAndOthersNone) {
  // The settings page checks the service at once: here the check answers at once, instead of
  // a pipe request that would still wait when the test ends.
  SettingController::Dependencies deps;
  deps.isAvailable = []() -> QCoro::Task<bool> { co_return false; };
  deps.port = SettingController::nodePort({});
  ControllerRegistry::put<SettingController>(std::make_shared<SettingController>(std::move(deps)));
  AppControllers::createForPages();
  ASSERT_EQ(topPageKeys(), (QStringList{"home", "setting", "account", "share", "login", "msg"}));
  for (const QString& key : topPageKeys()) {
    std::unique_ptr<QWidget> page(createTopPage(key));
    EXPECT_NE(page, nullptr) << key.toStdString();
  }
  EXPECT_EQ(createTopPage("settings"), nullptr);
  ControllerRegistry::clear();
}

}  // namespace
}  // namespace veltra
