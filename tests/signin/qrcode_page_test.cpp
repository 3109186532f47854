/*
 * Tests the sign-in QR code page and the QR image code together. `decode` writes a picture to a
 * temporary PNG and reads it back with zbarimg, so a check compares what a scanner would see
 * rather than the pixels. The fixture registers a maker in `ControllerRegistry`, so each
 * `QrcodePage` that asks for a `QrCodeController` gets one whose fetches and polls are `Answer`
 * objects that the test settles by hand. The controller's timers run on a `ManualTimerSource`, so
 * polls go out only when a test advances `clock`.
 */
#include "common/timer_source.h"
#include "controller/controller_registry.h"
#include "controller/qr_code_controller.h"
#include "ui/pages/login/login_actions.h"
#include "ui/pages/login/login_navigator.h"
#include "utils/qr/qr_code.h"
#include "ui/pages/login/qrcode_page.h"

#include "veltra/test/qt_async.h"
#include "veltra/test/ui_test_window.h"

#include <QCoro/QCoroSignal>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

using namespace veltra;
using namespace std::chrono_literals;

namespace {

// zbarimg's reading of a picture, or nothing when it found no code.
std::optional<QString> decode(const QImage& image) {
  // The directory and the PNG in it are removed when `dir` leaves scope, after zbarimg has
  // finished with the file.
  QTemporaryDir dir;
  const QString path = dir.filePath("code.png");
  if (!image.save(path)) return std::nullopt;
  QProcess zbar;
  zbar.start("/usr/bin/zbarimg", {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", path});
  // Both a timeout and a non-zero exit count as no code found, so a failed read and an unreadable
  // picture look the same to callers.
  if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0) return std::nullopt;
  QString out = QString::fromUtf8(zbar.readAllStandardOutput());
  // zbarimg ends its output with a newline, which would make every comparison with the exact text
  // fail.
  if (out.endsWith('\n')) out.chop(1);
  return out;
}

// A backend answer held open until the test calls `give` or `refuse`; `given` wakes whatever
// `wait` is suspended on it.
class Answer : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  bool fail = false;
  Json value;
  void give(Json v) {
    value = std::move(v);
    done = true;
    Q_EMIT given();
  }
  void refuse() {
    fail = true;
    done = true;
    Q_EMIT given();
  }
 Q_SIGNALS:
  void given();
};

// If the answer was settled before the coroutine first runs, the signal has already fired, so it
// must not be awaited or the task would hang.
QCoro::Task<Json> wait(std::shared_ptr<Answer> a) {
  if (!a->done) co_await qCoro(a.get(), &Answer::given);
  if (a->fail) throw std::runtime_error("down");
  co_return a->value;
}

class QrcodePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useLanguage("en");
    // Pages made during a test ask the registry for their controller, and this maker hands them
    // the fixture's fakes.
    ControllerRegistry::setMaker<QrCodeController>([this] { return controller(); });
  }
  void TearDown() override {
    ControllerRegistry::clear();
    test::useLanguage("en");
  }
  std::shared_ptr<QrCodeController> controller() {
    QrCodeController::Deps d;
    d.fetchCode = [this] {
      fetches.push_back(std::make_shared<Answer>());
      return wait(fetches.back());
    };
    // The poll body is ignored here; these tests check only how many polls went out and how they
    // were answered.
    d.checkCode = [this](Json) {
      polls.push_back(std::make_shared<Answer>());
      return wait(polls.back());
    };
    d.signIn = [this](const QString& t) { signIns.push_back(t); };
    d.timers = &clock;
    return std::make_shared<QrCodeController>(d);
  }
  // Gives queued events and finished coroutines 5 ms to run, so a settled answer reaches the
  // controller and the page.
  static void settle() { test::spinFor(5ms); }

  test::UiTestWindow window;
  ManualTimerSource clock;
  std::vector<std::shared_ptr<Answer>> fetches, polls;
  std::vector<QString> signIns;
};

const QString kUrl = "https://veltra.example/qrlogin?checkToken=9f8e7d6c5b4a&from=desktop";

}  // namespace

// Round-trips text through `encodeQr` and `renderQr` at 400 pixels and back through zbarimg,
// including percent-escaped bytes.
TEST(QrImage, TheSignInCodeReadsBackAsExactlyTheText) {
  for (const QString& text : {kUrl, QString("error"), QString("https://veltra.example/q?a=%C3%A9&b=%20")}) {
    const std::optional<QrMatrix> matrix = encodeQr(text.toUtf8(), QrLevel::H);
    ASSERT_TRUE(matrix.has_value());
    EXPECT_EQ(decode(renderQr(*matrix, 400, QrStyle{})), std::optional<QString>(text));
  }
  // 5000 bytes is more than level H can hold, so `encodeQr` returns an empty optional instead of a
  // matrix.
  EXPECT_FALSE(encodeQr(QByteArray(5000, 'x'), QrLevel::H).has_value());  // too long for any code
}

TEST_F(QrcodePageTest, VeilSpinnerRefreshAndTheCodeFollowTheController) {
  auto* page = new QrcodePage;
  window.setContent(page);
  auto* card = window.findChild<QrCard*>("qrCard");
  auto* refresh = window.findChild<QPushButton*>("refreshButton");
  ASSERT_TRUE(card && refresh);
  // Building the page is enough to start one fetch; nothing has been clicked yet.
  ASSERT_EQ(fetches.size(), 1u);  // the page fetches a code as it opens
  EXPECT_TRUE(card->veiled());
  EXPECT_TRUE(card->spinning());
  EXPECT_FALSE(refresh->isVisible());

  // A refused fetch stops the spinner but keeps the veil, and shows "Refresh" in its place.
  fetches[0]->refuse();
  settle();
  EXPECT_TRUE(card->veiled());
  EXPECT_FALSE(card->spinning());
  EXPECT_TRUE(refresh->isVisible());
  EXPECT_EQ(refresh->text(), "Refresh");
  QTest::mouseClick(refresh, Qt::LeftButton);
  ASSERT_EQ(fetches.size(), 2u);
  // Refresh starts a new fetch but leaves the veil and button until that fetch answers, so the
  // card never shows an empty code.
  EXPECT_TRUE(refresh->isVisible());  // until the answer arrives
  fetches[1]->give({{"checkToken", "9f8e7d6c5b4a"}, {"url", kUrl.toStdString()}});
  settle();
  EXPECT_FALSE(card->veiled());
  EXPECT_FALSE(refresh->isVisible());
  EXPECT_EQ(card->content(), kUrl);

  // What the page shows reads back as the code's URL.
  const QImage shown = card->grab().toImage();
  // Grabs the card as it is drawn on screen, so styling or the veil left over would make the read
  // fail.
  EXPECT_EQ(decode(shown), std::optional<QString>(kUrl));

  // An expired code: veil and "Refresh" again, no more polls.
  clock.advance(2s);
  // The first poll goes out only after 2 s on the manual clock.
  ASSERT_EQ(polls.size(), 1u);
  polls[0]->give({{"isExpired", true}, {"userId", 0}});
  settle();
  EXPECT_TRUE(card->veiled());
  EXPECT_TRUE(refresh->isVisible());
  clock.advance(10s);
  EXPECT_EQ(polls.size(), 1u);
}

// Puts the page inside a `Navigator` so that being hidden, being confirmed and being closed go
// through real page changes.
TEST_F(QrcodePageTest, HiddenPausesTheConfirmedCodeGoesBackAndTheSignInRunsOnce) {
  auto* nav = new Navigator(
      [this](Navigator&, const QString& name, const QVariantMap&) -> QWidget* {
        if (name == "/") return new QWidget;
        if (name == "/login/qrcode") return new QrcodePage;
        return nullptr;
      },
      "/");
  window.setContent(nav);
  nav->push("/login/qrcode");
  // While the page is shown its controller is the registered one.
  ASSERT_TRUE(ControllerRegistry::has<QrCodeController>());
  EXPECT_EQ(&ControllerRegistry::find<QrCodeController>(),
            &static_cast<QrcodePage*>(nav->currentPage())->controller());
  fetches[0]->give({{"checkToken", "tok"}, {"url", "u"}});
  settle();
  // Hiding the window pauses the controller, so 6 s of clock time sends no poll.
  window.hide();  // the sign-in tab is not shown: no polls
  clock.advance(6s);
  EXPECT_TRUE(polls.empty());
  window.show();
  clock.advance(2s);
  clock.advance(2s);
  ASSERT_EQ(polls.size(), 2u);
  // Both polls confirm the same user, answered out of order; only one sign-in must follow.
  polls[1]->give({{"isExpired", false}, {"userId", 77}});
  polls[0]->give({{"isExpired", false}, {"userId", 77}});
  settle();
  EXPECT_EQ(signIns, std::vector<QString>{"tok"});
  // A confirmed code pops the QR page, leaving the route at "/".
  EXPECT_EQ(nav->currentRoute(), "/");  // back on the tab's first page, not the main page's
  // The popped page is deleted later; flushing deferred deletes lets its controller go before the
  // clock is advanced again.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  clock.advance(10s);
  EXPECT_EQ(polls.size(), 2u);

  // Reopening fetches a new code; closing with the back control stops the poll.
  nav->push("/login/qrcode");
  ASSERT_EQ(fetches.size(), 2u);
  fetches[1]->give({{"checkToken", "tok2"}, {"url", "u2"}});
  settle();
  // The back control pops the page, and after deferred deletion the controller is no longer
  // registered, so no further polls run.
  QTest::mouseClick(nav->currentPage()->findChild<QWidget*>("backButton"), Qt::LeftButton);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(nav->currentRoute(), "/");
  EXPECT_FALSE(ControllerRegistry::has<QrCodeController>());
  clock.advance(10s);
  EXPECT_EQ(polls.size(), 2u);
}

#include "qrcode_page_test.moc"
