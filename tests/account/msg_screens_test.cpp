// The message centre against the local backend: dots, dialogs, read marks and links.
#include "account_fixture.h"

#include "common/app_settings.h"
#include "ui/dialog/dialog_host.h"
#include "ui/pages/msg/msg_page.h"
#include "veltra/test/ui_test_window.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStackedLayout>
#include <QTest>

using namespace veltra;
using namespace veltra::test;

namespace {

// Fixture for the message page tests: it drives the page in a test window against the scripted
// local backend, and records opened links in ui_.opened.
class MsgScreensTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    useLanguage(QStringLiteral("en"));
    AppSettings settings = AppSettings::current();
    settings.serviceWebSite = QStringLiteral("https://www.veltra.test");
    AppSettings::set(settings);
    controller_->setHooksForTesting(registeredControllerHooks());
    useScreens(std::make_shared<WidgetScreens>(), /*realOffers=*/false);
    window_ = std::make_unique<UiTestWindow>();
  }
  // The window goes before the base teardown, and English is restored so the Persian pass of the
  // screenshot test cannot leak into later tests.
  void TearDown() override {
    window_.reset();
    useLanguage(QStringLiteral("en"));
    AccountTest::TearDown();
  }

  // Replaces every backend script with one GET /v1/message reply wrapping the given JSON array,
  // fetches it, and clears the journal so later checks see only requests made by the test body.
  void messages(const QByteArray& list) {
    backend_->clearScripts();
    script("GET", "/v1/message", 200, R"({"code":0,"data":{"list":)" + list + "}}");
    // Done when the controller holds the answer, however long a large list takes to read.
    const std::size_t expected = Json::parse(list.toStdString()).size();
    // The wait needs both the request and a matching list size; for "[]" the expected size is 0,
    // so only the request count tells the fetch happened.
    controller_->getMessage();
    ASSERT_TRUE(spinUntil(
        [&] { return backend_->count("/v1/message") > 0 && controller_->messageList().size() == expected; }));
    settle();
    backend_->clearJournal();
  }

  // Clicks the centre of the row's rect in the viewport, so the row must already be laid out; the
  // large-list test scrolls first for this reason.
  void tapRow(MsgPage* page, int row) {
    QListView* list = page->listView();
    const QRect rect = list->visualRect(list->model()->index(row, 0));
    ASSERT_TRUE(rect.isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  }

  // "outside" clicks the route at (3, 3), a corner point the tests treat as outside the alert box;
  // any other value is the object name of the button to press.
  void answer(const char* how) {
    DialogRoute* route = window_->dialogs().topRoute();
    ASSERT_NE(route, nullptr);
    if (std::string(how) == "outside") {
      QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
    } else {
      QTest::mouseClick(route->findChild<QPushButton*>(QString::fromLatin1(how)), Qt::LeftButton);
    }
    ASSERT_TRUE(spinUntil([&] { return window_->dialogs().openCount() == 0; }));
    settle();  // the page's dialog coroutine goes on after the alert has closed
  }

  // Reads the model's UnreadRole rather than the controller, so it checks what the list actually
  // shows.
  bool unread(MsgPage* page, int row) {
    return page->listView()->model()->index(row, 0).data(MsgListModel::UnreadRole).toBool();
  }

  std::unique_ptr<UiTestWindow> window_;
};

}  // namespace

// With no messages, the stacked layout shows the widget named msgEmpty instead of the list.
TEST_F(MsgScreensTest, EmptyListShowsOnlyTheImage) {
  signInAsGuest();
  messages("[]");
  auto* page = new MsgPage;
  window_->setContent(page);
  auto* stack = page->findChild<QStackedLayout*>();
  EXPECT_EQ(stack->currentWidget()->objectName(), QStringLiteral("msgEmpty"));
  EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("msg_empty_en")).isEmpty());
}

TEST_F(MsgScreensTest, TapsOpenDialogsMarkReadAndOpenLinks) {
  signInAsGuest();
  // Rows 0 to 4 carry ids 1, 2, 3, none and 5; rows 3 and 4 hold javascript: and file: links.
  messages(R"j([{"id":1,"title":"Plain","content":"Just text","type":0},
               {"id":2,"title":"Offer","content":"Open it","type":1,"url":"https://www.veltra.test/p?token=old&a=1#x"},
               {"id":3,"title":"Elsewhere","content":"Another site","type":1,"url":"https://news.example/a?b=2"},
               {"title":"No id","content":"never read by id","type":1,"url":"javascript:alert(1)"},
               {"id":5,"title":"Bad link","content":"file","type":1,"url":"file:///etc/passwd"}])j");
  auto* page = new MsgPage;
  window_->setContent(page);
  ASSERT_EQ(page->listView()->model()->rowCount(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(unread(page, i)) << i;

  // A plain message: the plain alert, and the read mark at once.
  tapRow(page, 0);
  DialogRoute* route = window_->dialogs().topRoute();
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->findChild<QLabel*>("alertTitle")->text(), QStringLiteral("Plain"));
  EXPECT_EQ(route->findChild<QPushButton*>("alertCancel"), nullptr);
  // The read mark comes on the tap itself, before the alert is answered.
  ASSERT_TRUE(spinUntil([&] { return !unread(page, 0); }));
  answer("alertOk");
  EXPECT_TRUE(ui_.opened.empty());

  // Type 1, Cancel or outside: marked read all the same, nothing opened.
  for (const char* how : {"alertCancel", "outside"}) {
    tapRow(page, 2);
    EXPECT_EQ(window_->dialogs().topRoute()->findChild<QPushButton*>("alertOk")->text(),
              QStringLiteral("LEARN MORE"));
    answer(how);
  }
  ASSERT_TRUE(spinUntil([&] { return !unread(page, 2); }));
  EXPECT_TRUE(ui_.opened.empty());

  // Learn More on the service's site: the current token replaces the link's own, the rest stays.
  tapRow(page, 1);
  ASSERT_NE(window_->dialogs().topRoute(), nullptr);
  EXPECT_EQ(window_->dialogs().topRoute()->findChild<QLabel*>("alertTitle")->text(), QStringLiteral("Offer"));
  answer("alertOk");
  settle();
  ASSERT_EQ(ui_.opened.size(), 1u);
  const QString token = QString::fromStdString(*GlobalData::appData().token);
  // For "?token=old&a=1#x" the old token is dropped, a=1 kept, the new token appended and the
  // fragment kept: "?a=1&token=<token>#x".
  EXPECT_EQ(ui_.opened[0].toString(), QStringLiteral("https://www.veltra.test/p?a=1&token=") + token + "#x");
  // Another site: unchanged, no token.
  tapRow(page, 2);
  answer("alertOk");
  ASSERT_EQ(ui_.opened.size(), 2u);
  EXPECT_EQ(ui_.opened[1].toString(), QStringLiteral("https://news.example/a?b=2"));

  // Links of other schemes never open; the message without an id shows read after opening.
  tapRow(page, 3);
  answer("alertOk");
  tapRow(page, 4);
  answer("alertOk");
  settle();
  // Still two: neither the javascript: nor the file: link was opened.
  EXPECT_EQ(ui_.opened.size(), 2u);
  EXPECT_FALSE(unread(page, 3));
  // Order of first reads: row 0 (id 1), row 2 (id 3), row 1 (id 2), row 4 (id 5); the id-less row
  // 3 adds nothing yet shows read.
  EXPECT_EQ(GlobalData::appData().readMsgIds, (std::vector<std::int64_t>{1, 3, 2, 5}));
  EXPECT_FALSE(controller_->hasNewMsg());
}

TEST_F(MsgScreensTest, ManyAndOddMessagesStayUsable) {
  signInAsGuest();
  // Null title and content, a 20000-character title and multi-line content, followed by 5000 plain
  // messages with ids 100 to 5099, for 5002 rows.
  std::string list = R"([{"id":1,"title":null,"content":null},{"id":2,"title":")" + std::string(20000, 'T') +
                     R"(","content":"line one\nline two\nline three )" + std::string(3000, 'c') + R"("})";
  for (int i = 0; i < 5000; ++i)
    list += R"(,{"id":)" + std::to_string(100 + i) + R"(,"title":"Message )" + std::to_string(i) +
            R"(","content":"Body"})";
  list += "]";
  messages(QByteArray::fromStdString(list));
  auto* page = new MsgPage;
  window_->setContent(page);
  EXPECT_EQ(page->listView()->model()->rowCount(), 5002);
  page->listView()->scrollToBottom();
  // Lets the view lay out the bottom rows so row 5001 has a rect to click.
  QCoreApplication::processEvents();
  tapRow(page, 5001);
  answer("alertOk");
  ASSERT_TRUE(spinUntil([&] { return !unread(page, 5001); }));
  page->listView()->scrollToTop();
  EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("msg_odd_en")).isEmpty());
}

TEST_F(MsgScreensTest, ScreenshotsInEnglishAndPersian) {
  signInAsGuest();
  // The id is set before the fetch; the wait below holds until the first of the backend's three
  // messages comes back marked read.
  GlobalData::appDataForTesting().readMsgIds = {3001};
  controller_->getMessage();
  ASSERT_TRUE(spinUntil([&] {
    return controller_->messageList().size() == 3 && controller_->messageList()[0].isRead == true;
  }));
  for (const char* language : {"en", "fa"}) {
    useLanguage(QString::fromLatin1(language));
    // A fresh page per language, so its texts and layout are built in that language.
    auto* page = new MsgPage;
    window_->setContent(page);
    EXPECT_FALSE(unread(page, 0));
    EXPECT_TRUE(unread(page, 1));
    EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("msg_list_") + language).isEmpty());
    tapRow(page, 2);
    EXPECT_FALSE(saveScreenshot(window_.get(), QStringLiteral("msg_dialog_") + language).isEmpty());
    // Cancel is pressed, so row 2 must be a link message; a plain alert has no alertCancel button.
    answer("alertCancel");
  }
}

TEST_F(MsgScreensTest, TheBackendsMessagesWithLinksOfferTheirLinks) {
  // Signing in alone loads the backend's three messages, so no script is set here.
  signInAsGuest();  // the backend's own three messages
  ASSERT_TRUE(spinUntil([&] { return controller_->messageList().size() == 3; }));
  auto* page = new MsgPage;
  window_->setContent(page);
  const std::vector<MessageItem> list = controller_->messageList();
  std::size_t links = 0;
  for (int row = 0; row < static_cast<int>(list.size()); ++row) {
    SCOPED_TRACE(row);
    const bool hasLink = list[row].url && !list[row].url->empty();
    // A message counts as a link message exactly when its url is present and not empty.
    EXPECT_EQ(list[row].type == std::optional<std::int64_t>(MessageItem::kLinkType), hasLink);
    tapRow(page, row);
    DialogRoute* route = window_->dialogs().topRoute();
    ASSERT_NE(route, nullptr);
    // A link message asks Learn More / Cancel; any other is a plain alert.
    EXPECT_EQ(route->findChild<QPushButton*>("alertCancel") != nullptr, hasLink);
    answer("alertOk");
    if (hasLink) ++links;
    // For a plain message links is unchanged, so this returns at once; for a link it waits for the
    // open.
    ASSERT_TRUE(spinUntil([&] { return ui_.opened.size() == links; }));
  }
  ASSERT_EQ(links, 2u);
  const QString token = QString::fromStdString(*GlobalData::appData().token);
  // These URLs have no query of their own, so the token is the only parameter.
  EXPECT_EQ(ui_.opened[0].toString(), QStringLiteral("https://www.veltra.test/news/sg?token=") + token);
  EXPECT_EQ(ui_.opened[1].toString(), QStringLiteral("https://www.veltra.test/premium?token=") + token);
}
