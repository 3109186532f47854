/*
 * Tests the window's overlay layers: toasts, loading indicators and dialogs, each driven inside a
 * test::UiTestWindow. Toast's static calls reach the toast host of the open window.
 * DialogHost::confirmAlert returns a coroutine task that resumes with the result of how the dialog
 * was closed. Tests drive the layers with QTest clicks and key presses, and pump the event loop
 * with spinUntil until an expected state appears. Several tests switch the global UI language,
 * including right-to-left ones, save screenshots and check layout; the language is reset to
 * English afterwards because it outlives each window.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <optional>

#include "generated/l10n.h"
#include "ui/dialog/dialog_host.h"
#include "ui/ui_locale.h"
#include "ui/widgets/toast_host.h"
#include "utils/update_dialog/update_dialog.h"
#include "veltra/test/qt_async.h"
#include "veltra/test/ui_test_window.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;

// "first" lives 40 ms and "second" 2 s; the spin waits until only the longer-lived toast remains.
TEST(ToastLayerTest, ToastsStackAndLeaveAfterTheirTime) {
  test::UiTestWindow window;
  window.setContent(new QWidget);
  Toast::show("first", 40ms);
  Toast::show("second", 2s);
  // An empty text adds no toast, as the list checked next holds just two entries.
  Toast::show("");
  EXPECT_EQ(window.toasts().visibleTexts(), (QStringList{"first", "second"}));
  ASSERT_TRUE(test::spinUntil([&] { return window.toasts().visibleTexts() == QStringList{"second"}; }));
}

TEST(ToastLayerTest, LoadingIsCountedAndBlocksTheWindowWhileShown) {
  test::UiTestWindow window;
  int clicks = 0;
  auto* button = new QPushButton("go");
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  window.setContent(button);
  // Loading is reference counted: two shows and one close leave a count of 1.
  Toast::showLoading();
  Toast::showLoading();
  Toast::closeLoading();
  EXPECT_EQ(window.toasts().loadingCount(), 1);
  // The click goes to the window at the button's position; while loading is shown it must not
  // reach the button.
  QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(250, 350));
  QApplication::processEvents();
  EXPECT_EQ(clicks, 0);
  // After dismissAllLoading the extra closeLoading must leave the count at zero, not take it
  // below.
  Toast::dismissAllLoading();
  Toast::closeLoading();
  EXPECT_EQ(window.toasts().loadingCount(), 0);
  // Once the overlay is gone, the widget at that point is the button itself, so this click counts.
  QTest::mouseClick(window.childAt(250, 350), Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
}

TEST(ToastLayerTest, EngineSinkAndNoWindowAreSafe) {
  { Toast::show("nobody listens"); }
  test::UiTestWindow window;
  // sink() hands out a callable taking text and duration, so engine messages take the same path as
  // Toast::show.
  ToastHost::sink()("from the engine", 5s);
  EXPECT_EQ(window.toasts().visibleTexts(), QStringList{"from the engine"});
}

// A toast carries whatever text it is given, a backend message of kilobytes too: it stays a few
// lines high inside the window, its last line cut with an ellipsis, in either direction.
TEST(ToastLayerTest, ALongTextIsCutAfterAFewLinesAndNeverLeavesTheWindow) {
  // Each long text repeats a phrase until it reaches 10240 characters, giving about 10 kB.
  QString words;
  while (words.size() < 10240) words += QStringLiteral("backend failure text ");
  QString arabic;
  while (arabic.size() < 10240) arabic += QStringLiteral("تعذّر الاتصال بالخادم ");
  QStringList lines;
  for (int i = 1; i <= 20; ++i) lines << QStringLiteral("line %1").arg(i);
  // Each case gives a language, a text, a window size, whether the bubble must end in an ellipsis,
  // and an optional screenshot name.
  struct Case {
    const char* name;
    const char* language;
    QString text;
    QSize window;
    bool cut;
    const char* screenshot;
  } cases[] = {
      {"a short text", "en", QStringLiteral("Copied"), QSize(500, 700), false, nullptr},
      {"two lines", "en", S::of().requestConnectionFailed(), QSize(500, 700), false, nullptr},
      {"10 kB of words", "en", words, QSize(500, 700), true, "ui_toast_long_en"},
      {"10 kB without a space", "en", QString(10240, QLatin1Char('x')), QSize(500, 700), true, nullptr},
      {"20 lines of its own", "en", lines.join(QLatin1Char('\n')), QSize(500, 700), true, nullptr},
      {"10 kB of Arabic", "ar", arabic, QSize(500, 700), true, "ui_toast_long_ar"},
      {"a low window", "en", words, QSize(500, 150), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::useLanguage(QString::fromLatin1(c.language));
    test::UiTestWindow window(c.window);
    window.setContent(new QWidget);
    Toast::show(c.text, 5s);
    QApplication::processEvents();
    // visibleTexts reports the full text given, even when the bubble shows a shortened version.
    EXPECT_EQ(window.toasts().visibleTexts(), QStringList{c.text});
    auto* bubble = window.findChild<QLabel*>("toast");
    ASSERT_NE(bubble, nullptr);
    ASSERT_TRUE(bubble->isVisible());
    const QRect box = bubble->geometry();
    // The bubble must fit inside the window, including the 150-pixel-high one.
    EXPECT_TRUE(QRect(QPoint(0, 0), c.window).contains(box)) << box.top() << " " << box.height();
    // Lines are the newlines in the shown text plus one; at most 6 are allowed.
    const int lineCount = static_cast<int>(bubble->text().count(QLatin1Char('\n'))) + 1;
    EXPECT_LE(lineCount, 6);
    // Each line fits the bubble; nothing is drawn past its edge.
    const QFontMetrics metrics(bubble->font());
    for (const QString& line : bubble->text().split(QLatin1Char('\n'))) {
      // Trimming ignores spaces left at line breaks; each line must fit the bubble's width less 32
      // pixels.
      EXPECT_LE(metrics.horizontalAdvance(line.trimmed()), box.width() - 32) << line.toStdString();
    }
    // Height is bounded by the line count times the font's line spacing plus 24 pixels, so no
    // blank room is left below the text.
    EXPECT_LE(box.height(), lineCount * metrics.lineSpacing() + 24);
    if (c.cut) {
      // U+2026 is the horizontal ellipsis that ends a cut text.
      EXPECT_TRUE(bubble->text().endsWith(QChar(0x2026))) << bubble->text().right(20).toStdString();
    } else {
      // An uncut text may differ from its input only by the newlines inserted when it wraps.
      EXPECT_EQ(bubble->text().remove(QLatin1Char('\n')), c.text);  // only line breaks added
    }
    if (c.screenshot != nullptr) {
      EXPECT_FALSE(test::saveScreenshot(&window, QString::fromLatin1(c.screenshot)).isEmpty());
    }
  }
  // Two long toasts: the newer at the bottom; the older goes unseen where there is no room.
  test::useLanguage("en");
  // At 300 pixels high there is no room for two long bubbles, so only visible ones are counted,
  // and each must sit inside the window.
  test::UiTestWindow window(QSize(500, 300));
  window.setContent(new QWidget);
  Toast::show(words, 5s);
  Toast::show(words, 5s);
  QApplication::processEvents();
  int shown = 0;
  for (QLabel* bubble : window.findChildren<QLabel*>("toast")) {
    if (!bubble->isVisible()) continue;
    ++shown;
    EXPECT_TRUE(window.rect().contains(bubble->geometry()));
  }
  EXPECT_GE(shown, 1);
}

// One way of closing an alert and the result the awaiting coroutine must receive.
struct AlertCase {
  const char* name;
  const char* press;  // objectName of a button, "outside" or "escape"
  bool expected;
};

class ConfirmAlertTest : public ::testing::TestWithParam<AlertCase> {};

TEST_P(ConfirmAlertTest, EndsWithTheResultOfTheWayItClosed) {
  test::UiTestWindow window;
  window.setContent(new QWidget);
  std::optional<bool> result;
  // The coroutine suspends at the co_await and writes result by reference only once the alert
  // closes.
  auto task = [&]() -> QCoro::Task<> {
    const bool ok = co_await DialogHost::confirmAlert("Tips", "Sure?", "Confirm", "Cancel");
    result = ok;
  };
  // Kept in a variable for the whole test while the alert waits.
  auto running = task();
  DialogRoute* route = window.dialogs().topRoute();
  ASSERT_NE(route, nullptr);
  auto* okButton = route->findChild<QPushButton*>("alertOk");
  ASSERT_NE(okButton, nullptr);
  // The button shows its label upper-cased: "Confirm" appears as "CONFIRM".
  EXPECT_EQ(okButton->text(), "CONFIRM");
  EXPECT_EQ(route->findChild<QPushButton*>("alertCancel")->text(), "CANCEL");
  const std::string press = GetParam().press;
  if (press == "outside") {
    // The point (5, 5) lies on the route's barrier, outside the centred panel.
    QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(5, 5));
  } else if (press == "escape") {
    QTest::keyClick(route, Qt::Key_Escape);
  } else {
    QTest::mouseClick(route->findChild<QPushButton*>(QString::fromStdString(press)), Qt::LeftButton);
  }
  // The event loop is spun until the coroutine has resumed and stored its result.
  ASSERT_TRUE(test::spinUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, GetParam().expected);
  // Whichever way the alert closed, its route must be gone.
  EXPECT_EQ(window.dialogs().openCount(), 0);
}

// The last argument names each instantiated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(Ways, ConfirmAlertTest,
                         ::testing::Values(AlertCase{"ok", "alertOk", true},
                                           AlertCase{"cancel", "alertCancel", false},
                                           AlertCase{"outside", "outside", false},
                                           AlertCase{"escape", "escape", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(DialogLayerTest, AForcedDialogIgnoresTheBarrierAndBackButClosesFromCode) {
  test::UiTestWindow window;
  window.setContent(new QWidget);
  auto* panel = new QLabel("forced");
  panel->setFixedSize(200, 100);
  // These options make the route ignore barrier taps and Escape, as the checks below show; only
  // code can close it.
  DialogRoute* route = window.dialogs().open(panel, DialogOptions{false, true});
  std::optional<QVariant> closedWith;
  QObject::connect(route, &DialogRoute::closed, [&](const QVariant& v) { closedWith = v; });
  QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::keyClick(route, Qt::Key_Escape);
  EXPECT_EQ(window.dialogs().openCount(), 1);
  EXPECT_FALSE(closedWith.has_value());
  // A tap on the content is not a tap on the barrier.
  auto* open = window.dialogs().open(new QLabel("top"), DialogOptions{});
  // Clicking the centre of the content must not count as a barrier tap, so both routes stay open.
  QTest::mouseClick(open, Qt::LeftButton, {}, open->content()->geometry().center());
  EXPECT_EQ(window.dialogs().openCount(), 2);
  // closeTop returns true after closing the plain route, leaving the forced one on top.
  EXPECT_TRUE(window.dialogs().closeTop());
  EXPECT_EQ(window.dialogs().topRoute(), route);
  // Only the first close counts: closed is emitted once with 7, and the call with 8 changes
  // nothing.
  route->close(7);
  route->close(8);
  ASSERT_TRUE(closedWith.has_value());
  EXPECT_EQ(closedWith->toInt(), 7);
  // With the forced route closed from code, closeTop finds nothing to close and returns false.
  EXPECT_FALSE(window.dialogs().closeTop());
}

TEST(DialogLayerTest, AnAlertWhoseWindowGoesAwayStillEnds) {
  std::optional<bool> result;
  auto window = std::make_unique<test::UiTestWindow>();
  window->setContent(new QWidget);
  auto task = [&]() -> QCoro::Task<> {
    const bool ok = co_await DialogHost::confirmAlert("t", "m", "OK", "Cancel");
    result = ok;
  };
  auto running = task();
  // Destroying the window while the alert waits must still resume the coroutine, with false.
  window.reset();
  ASSERT_TRUE(test::spinUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  // Without any window an alert ends at once.
  std::optional<bool> none;
  auto again = [&]() -> QCoro::Task<> {
    const bool ok = co_await DialogHost::confirmAlert("t", "m", "OK", "Cancel");
    none = ok;
  };
  auto second = again();
  // With no window at all the alert resolves to false without showing anything.
  ASSERT_TRUE(test::spinUntil([&] { return none.has_value(); }));
  EXPECT_FALSE(*none);
}

// Shown as the characters they are: no heading, colour, image or link comes out of outside text.
bool showsPlainText(const QLabel* label) {
  return label->textFormat() == Qt::PlainText ||
         (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
}

TEST(OutsideTextTest, MarkupFromTheBackendShowsAsPlainTextInToastsAlertsAndTheUpdateDialog) {
  // What a message, a failure text or an update answer may carry.
  const QString markup = QStringLiteral(
      "<h1 style=\"color:red\">Big</h1><img src=\"file:///etc/veltra.png\"><a "
      "href=\"https://evil.test\">link</a>");
  // Both a left-to-right and a right-to-left language are checked.
  for (const QString& code : {QStringLiteral("en"), QStringLiteral("ar")}) {
    test::useLanguage(code);
    test::UiTestWindow window;
    window.setContent(new QWidget);
    Toast::show(QStringLiteral("toast ") + markup, 5s);
    // The returned tasks are held so that every dialog stays open while its labels are inspected.
    auto confirm = DialogHost::confirmAlert(QStringLiteral("title ") + markup,
                                            QStringLiteral("message ") + markup, "OK", "Cancel");
    auto plain = DialogHost::plainAlert(QStringLiteral("plain title ") + markup,
                                        QStringLiteral("body ") + markup, "OK");
    auto update = UpdateDialog::showUpdate(
        &window, false, {}, QStringLiteral("New version available v") + markup,
        "assets/images/update_bg_app_top.png", "Update", QStringLiteral("notes ") + markup);
    QStringList shown;
    // Every label in the window is scanned; only those carrying the markup are checked and their
    // prefixes collected.
    for (const QLabel* label : window.findChildren<QLabel*>()) {
      // A toast breaks its text into lines.
      const QString text = QString(label->text()).remove(QLatin1Char('\n'));
      if (!text.contains(markup)) continue;
      // The sorted prefixes must equal the seven expected ones, so each outside text appears in
      // exactly one label.
      shown << text.left(text.indexOf(markup)).trimmed();
      EXPECT_TRUE(showsPlainText(label)) << label->text().toStdString();
    }
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"New version available v", "body", "message", "notes", "plain title",
                                  "title", "toast"}))
        << shown.join(", ").toStdString();
    EXPECT_FALSE(test::saveScreenshot(&window, "ui_outside_markup_" + code).isEmpty());
    // All dialogs are closed before the window goes out of scope.
    while (window.dialogs().closeTop()) {
    }
  }
  // The language is global, so it is reset for later tests.
  test::useLanguage("en");
}

TEST(LayersScreenshotTest, AlertAndToastInEnglishGermanArabicAndPersian) {
  for (const QString& code :
       {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("ar"), QStringLiteral("fa")}) {
    test::useLanguage(code);
    test::UiTestWindow window;
    // The account deletion's alert, with the texts the screens pass.
    const S s = S::of();
    // A right-to-left language gets page text in its own script, so the screenshot shows the alert
    // over matching content.
    auto* page = new QLabel(isRightToLeft(code) ? QStringLiteral("الصفحة")
                                                : QStringLiteral("A page under the dialog"));
    page->setAlignment(Qt::AlignTop | Qt::AlignLeading);
    window.setContent(page);
    auto task =
        DialogHost::confirmAlert(s.tips(), s.areYouSureYouWantToDeleteYourAccount(), s.ok(), s.cancel());
    // A toast is shown over the alert so that one screenshot holds both layers.
    Toast::show(s.copySuccessful());
    const QString path = test::saveScreenshot(&window, "ui_alert_" + code);
    EXPECT_FALSE(path.isEmpty());
    // The texts keep the same room to both edges of the panel, whichever edge they start from.
    auto* panel = window.findChild<QWidget*>("alertPanel");
    ASSERT_NE(panel, nullptr);
    for (const char* name : {"alertTitle", "alertMessage"}) {
      auto* text = panel->findChild<QLabel*>(name);
      ASSERT_NE(text, nullptr);
      // QRect::right() is left plus width minus 1, so the right-hand side is the gap to the
      // panel's right edge; both gaps must be equal.
      EXPECT_EQ(text->geometry().left(), panel->width() - 1 - text->geometry().right())
          << name << " " << code.toStdString();
    }
    window.dialogs().closeTop();
  }
  test::useLanguage("en");
}

TEST(LayersScreenshotTest, TheQrSignInQuestionInEnglishArabicAndPersian) {
  for (const QString& code : {QStringLiteral("en"), QStringLiteral("ar"), QStringLiteral("fa")}) {
    test::useLanguage(code);
    test::UiTestWindow window;
    window.setContent(new QWidget);
    const S s = S::of();
    auto task = DialogHost::confirmAlert(s.qrCodeLogin(), s.signInAsEmail("phone.user@veltra.test"),
                                         s.signIn(), s.cancel());
    const QString message = s.signInAsEmail("phone.user@veltra.test");
    // The address must be wrapped in U+2068 and U+2069 directional isolates, so it keeps its own
    // direction inside right-to-left text.
    EXPECT_TRUE(message.contains(QStringLiteral("\u2068phone.user@veltra.test\u2069")))
        << message.toStdString();
    EXPECT_FALSE(test::saveScreenshot(&window, "ui_qr_switch_question_" + code).isEmpty());
    window.dialogs().closeTop();
  }
  test::useLanguage("en");
}

}  // namespace
}  // namespace veltra
