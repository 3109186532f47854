// The referral logic: the link and its QR pictures read back by zbarimg, the earn text, the
// friend's-code bodies, the clipboard and the share port.

#include <gtest/gtest.h>

#include "common/app_settings.h"

#include <QFile>
#include <QImage>

#include "controller/share_controller.h"
#include "http/app_http.h"
#include "settings_fixture.h"
#include "ui/ports/clipboard_port.h"
#include "ui/ports/share_port.h"
#include "veltra/test/qt_async.h"

using namespace veltra;
using veltra::test::decodeQr;
using Json = nlohmann::ordered_json;

namespace {

// Records each text it accepts, in order. With accept set to false it refuses and records nothing,
// which lets a test reach the controller's clipboard-failure toast.
struct FakeClipboard : ClipboardPort {
  bool accept = true;
  QStringList texts;
  bool setText(const QString& text) override {
    if (!accept) return false;
    texts.append(text);
    return true;
  }
};

// Keeps the files and anchor of the last share call and always reports success, so a test can read
// what the controller offered without any platform share sheet.
struct FakeShare : SharePort {
  QStringList files;
  QRect anchor;
  QCoro::Task<bool> shareFiles(QStringList f, QRect a) override {
    files = f;
    anchor = a;
    co_return true;
  }
};

class Referral : public veltra::test::SettingsFixture {
 protected:
  // Ports::set has to come after SettingsFixture::SetUp, because that calls Ports::reset() and
  // would drop fakes installed earlier.
  void SetUp() override {
    SettingsFixture::SetUp();
    clipboard_ = std::make_shared<FakeClipboard>();
    share_ = std::make_shared<FakeShare>();
    Ports::set<ClipboardPort>(clipboard_);
    Ports::set<SharePort>(share_);
    // The controller's folder callback reads documents_ on each call, so a test can clear it later
    // to act as if there were no Documents folder.
    documents_ = path("Documents");
  }
  // With no sender given, the default one records each request body. It throws ApiError with
  // failWith_ when that is set, and otherwise answers with an empty JSON object.
  std::unique_ptr<ShareController> controller(ShareController::CodeSender sender = {}) {
    if (!sender) {
      sender = [this](Json body) -> QCoro::Task<Json> {
        bodies_.push_back(body);
        if (failWith_) throw ApiError(*failWith_);
        co_return Json::object();
      };
    }
    return std::make_unique<ShareController>(
        sender, [this] { return documents_; }, "https://site.example/");
  }

  std::shared_ptr<FakeClipboard> clipboard_;
  std::shared_ptr<FakeShare> share_;
  QString documents_;
  std::vector<Json> bodies_;
  std::optional<QString> failWith_;
};

}  // namespace

TEST(ReferralText, LinkAndEarnForms) {
  EXPECT_EQ(ShareController::invitationLink("https://s.example", 123456),
            "https://s.example/share?code=123456");
  EXPECT_EQ(ShareController::invitationLink("https://s.example", std::nullopt),
            "https://s.example/share?code=");
  // formatEarn keeps ".0" on whole values and never uses an exponent. For example, 1e20 becomes
  // "100000000000000000000.0" and 1.25e-5 becomes "0.0000125". A value such as 0.30000000000000004
  // keeps all of its digits.
  const std::vector<std::pair<double, const char*>> earn = {{0.0, "0.0"},
                                                            {12.0, "12.0"},
                                                            {12.5, "12.5"},
                                                            {0.1, "0.1"},
                                                            {0.30000000000000004, "0.30000000000000004"},
                                                            {-3.0, "-3.0"},
                                                            {1e20, "100000000000000000000.0"},
                                                            {1.25e-5, "0.0000125"}};
  for (const auto& [value, text] : earn) {
    EXPECT_EQ(ShareController::formatEarn(value), text) << value;
  }
}

// The argument-free constructor builds its link from AppSettings::current().serviceWebSite. The
// saved settings are put back before the check so that a failure does not carry the changed site
// into later tests.
TEST_F(Referral, TheLinkIsOnTheServicesWebSiteOfTheSettings) {
  const AppSettings saved = AppSettings::current();
  AppSettings changed = saved;
  changed.serviceWebSite = "https://deployed.example";
  AppSettings::set(changed);
  GlobalData::appDataForTesting().userData.userNumber = 5;
  const QString link = ShareController().invitationLink();
  AppSettings::set(saved);
  EXPECT_EQ(link, "https://deployed.example/share?code=5");
}

TEST_F(Referral, FriendsCodeIsSentOnlyAsDigitsAndAnsweredWithAToast) {
  auto share = controller();
  // " 42 " is accepted and sent as 42, so surrounding spaces are trimmed. The body holds the
  // number as a JSON number, not a string.
  EXPECT_TRUE(veltra::test::runTask(share->enterCode("123456")));
  EXPECT_TRUE(veltra::test::runTask(share->enterCode(" 42 ")));
  ASSERT_EQ(bodies_.size(), 2u);
  EXPECT_EQ(bodies_[0].dump(), R"({"userNumber":123456})");
  EXPECT_EQ(bodies_[1].dump(), R"({"userNumber":42})");
  EXPECT_EQ(toasts().last(), "Submit Successful!");
  EXPECT_EQ(window_->toasts().loadingCount(), 0);

  // Each of these is refused with the same toast and nothing is sent. The list covers empty input,
  // blanks, letters, zero, a sign, an inner space, full-width, Arabic-Indic and emoji characters,
  // ten thousand digits, a line break and a no-break space.
  for (const QString& bad :
       {QString(), QString("   "), QString("abc"), QString("12a"), QString("0"), QString("-5"),
        QString("1 2"), QString("\uFF11\uFF12"), QString("\u0663"), QString("\U0001F600"),
        QString(10000, '7'), QString("1\n2"), QString("1\u00A02")}) {
    clearToasts();
    EXPECT_FALSE(veltra::test::runTask(share->enterCode(bad))) << bad.left(20).toStdString();
    EXPECT_EQ(toasts(), QStringList{"Please enter your friend's invitation code (digits only)."});
  }
  EXPECT_EQ(bodies_.size(), 2u);  // nothing more was sent

  clearToasts();
  // When the sender throws, the ApiError text itself becomes the only toast, and the loading
  // indicator is taken down again.
  failWith_ = QString("This code does not exist");
  EXPECT_FALSE(veltra::test::runTask(share->enterCode("99")));
  EXPECT_EQ(toasts(), QStringList{"This code does not exist"});
  EXPECT_EQ(window_->toasts().loadingCount(), 0);
}

TEST_F(Referral, CopyPutsTheCodeAndTheLinkOnTheClipboard) {
  auto share = controller();
  // No user number has been set yet, so the copied code is an empty string. The copy still reports
  // success.
  EXPECT_TRUE(share->copyCode());  // no user number yet: an empty code
  EXPECT_EQ(clipboard_->texts, QStringList{""});
  EXPECT_EQ(share->invitationLink(), "https://site.example/share?code=");

  GlobalData::appDataForTesting().userData.userNumber = 777;
  EXPECT_TRUE(share->copyCode());
  EXPECT_TRUE(share->copyLink());
  // Clipboard texts accumulate, so this checks all three copies in the order they were made.
  EXPECT_EQ(clipboard_->texts, (QStringList{"", "777", "https://site.example/share?code=777"}));

  clearToasts();
  clipboard_->accept = false;
  EXPECT_FALSE(share->copyLink());
  EXPECT_EQ(toasts(), QStringList{"The clipboard did not take the text."});
}

TEST_F(Referral, BothQrPicturesReadBackAsTheLink) {
  GlobalData::appDataForTesting().userData.userNumber = 90210;
  auto share = controller();
  const QString file = QDir(documents_).filePath("Veltra_QR.png");
  EXPECT_EQ(share->qrPicturePath(), file);

  // The plain picture is written at exactly the size asked for.
  ASSERT_TRUE(share->writePlainQrPicture(150));
  EXPECT_EQ(QImage(file).size(), QSize(150, 150));
  EXPECT_EQ(decodeQr(file), "https://site.example/share?code=90210");

  // The styled code (level H, rounded modules, the icon in the middle), shared through the port.
  ASSERT_TRUE(veltra::test::runTask(share->shareQrCode(QSize(900, 600))));
  EXPECT_EQ(share_->files, QStringList{file});
  // With a 900 x 600 size, the anchor is a square of the shorter side at the origin: min(900, 600)
  // = 600.
  EXPECT_EQ(share_->anchor, QRect(0, 0, 600, 600));
  // The shared picture is 4000 x 4000 whatever size is passed in.
  EXPECT_EQ(QImage(file).size(), QSize(4000, 4000));
  EXPECT_EQ(decodeQr(file), "https://site.example/share?code=90210");

  // A second share writes the same file with the new picture.
  GlobalData::appDataForTesting().userData.userNumber = 31337;
  // A second share rewrites the same path, so the decoded link must follow the new user number
  // 31337.
  ASSERT_TRUE(veltra::test::runTask(share->shareQrCode(QSize(900, 600))));
  EXPECT_EQ(decodeQr(file), "https://site.example/share?code=31337");

  // No Documents folder: nothing is written and nothing is offered.
  share_->files.clear();
  documents_.clear();
  // With documents_ empty the task returns false, and the share port is never called.
  EXPECT_FALSE(veltra::test::runTask(share->shareQrCode(QSize(900, 600))));
  EXPECT_TRUE(share_->files.isEmpty());
}

// A link planted at the picture's name is never written through: the file it points at keeps
// its bytes, and the user is told the picture was not saved.
TEST_F(Referral, APictureNameThatIsALinkIsNotWrittenThrough) {
  GlobalData::appDataForTesting().userData.userNumber = 7;
  auto share = controller();
  ASSERT_TRUE(QDir().mkpath(documents_));
  const QString victim = path("victim.txt");
  {
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("precious");
  }
  // QFile::link makes a symbolic link at the picture's path that points at the victim file.
  ASSERT_TRUE(QFile::link(victim, share->qrPicturePath()));
  EXPECT_FALSE(share->writePlainQrPicture(150));
  EXPECT_FALSE(veltra::test::runTask(share->shareQrCode(QSize(900, 600))));
  EXPECT_TRUE(share_->files.isEmpty());
  QFile f(victim);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("precious"));
  // contains is used rather than equality because other toasts may be showing alongside this one.
  EXPECT_TRUE(toasts().contains("The QR picture could not be saved.")) << toasts().join(" | ").toStdString();
}

// The 4000 x 4000 picture is drawn and encoded on a worker: the call comes back at once with the
// loading indicator up, and a second tap meanwhile starts nothing.
TEST_F(Referral, TheSharedPictureIsDrawnOffTheInterfaceThreadUnderTheLoadingIndicator) {
  GlobalData::appDataForTesting().userData.userNumber = 4242;
  auto share = controller();
  // The first task is not ready right after the call, while the loading count is already 1 and
  // nothing has been shared yet.
  auto first = share->shareQrCode(QSize(900, 600));
  EXPECT_FALSE(first.isReady());
  EXPECT_EQ(window_->toasts().loadingCount(), 1);
  EXPECT_TRUE(share_->files.isEmpty());
  auto second = share->shareQrCode(QSize(900, 600));
  // A second share started while the first is still running returns false without sharing
  // anything.
  EXPECT_FALSE(veltra::test::runTask(std::move(second)));
  EXPECT_TRUE(veltra::test::runTask(std::move(first)));
  EXPECT_EQ(window_->toasts().loadingCount(), 0);
  EXPECT_EQ(share_->files, QStringList{share->qrPicturePath()});
  EXPECT_EQ(decodeQr(share->qrPicturePath()), "https://site.example/share?code=4242");
}

// Without a share port of its own the platform's is used: the picture is saved and its folder
// offered; when no file manager takes it, the user is told where the picture is.
TEST_F(Referral, WithoutARegisteredSharePortThePictureIsSavedAndItsFolderOffered) {
  // Setting a null share port removes the fake, so the controller falls back to the platform's
  // handling.
  Ports::set<SharePort>(nullptr);
  GlobalData::appDataForTesting().userData.userNumber = 7;
  auto share = controller();
  const bool opened = veltra::test::runTask(share->shareQrCode(QSize(900, 600)));
  EXPECT_EQ(decodeQr(share->qrPicturePath()), "https://site.example/share?code=7");
  QFile log(AppLogger::currentFilePath());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_FALSE(log.readAll().contains("no share port"));
  // Whether a file manager opens depends on the machine running the test, so the toast is checked
  // only when nothing opened. It must name the native path of the picture.
  if (!opened) {
    ASSERT_EQ(toasts().size(), 1);
    EXPECT_TRUE(toasts().front().contains(QDir::toNativeSeparators(share->qrPicturePath())))
        << toasts().front().toStdString();
  }
}
