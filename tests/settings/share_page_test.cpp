// The referral page as a user sees it: the QR view read back by zbarimg, the counters, the
// friend's-code box and the copy buttons, in English and Persian.

#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "controller/controller_registry.h"
#include "controller/share_controller.h"
#include "generated/l10n.h"
#include "settings_fixture.h"
#include "ui/pages/page_table.h"
#include "ui/pages/share/share_page.h"
#include "ui/ports/clipboard_port.h"
#include "ui/ports/share_port.h"
#include "veltra/test/qt_async.h"

using namespace veltra;
using veltra::test::decodeQr;
using Json = nlohmann::ordered_json;

namespace {

struct PageClipboard : ClipboardPort {
  QStringList texts;
  bool accept = true;
  bool setText(const QString& text) override {
    if (!accept) return false;
    texts.append(text);
    return true;
  }
};

class ReferralPage : public veltra::test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    veltra::test::useLanguage("en");
    clipboard_ = std::make_shared<PageClipboard>();
    Ports::set<ClipboardPort>(clipboard_);
    GlobalData::appDataForTesting().userData.userNumber = 4242;
    GlobalData::appDataForTesting().userData.agentNum = 3;
    GlobalData::appDataForTesting().userData.earn = 12;
    ControllerRegistry::put<ShareController>(std::make_shared<ShareController>(
        [this](Json body) -> QCoro::Task<Json> {
          bodies_.push_back(body);
          co_return Json::object();
        },
        [this] { return path("Documents"); }, "https://site.example"));
  }
  void TearDown() override {
    veltra::test::useLanguage("en");
    SettingsFixture::TearDown();
  }
  template <typename T>
  T* find(const QString& name) const {
    T* w = window_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }

  std::shared_ptr<PageClipboard> clipboard_;
  std::vector<Json> bodies_;
};

}  // namespace

TEST_F(ReferralPage, ShowsTheAccountAndItsCodeAndCopiesAndSubmits) {
  auto* page = new SharePage();
  window_->setContent(page);
  QCoreApplication::processEvents();
  EXPECT_EQ(find<QLabel>("referredValue")->text(), "3");
  EXPECT_EQ(find<QLabel>("bonusValue")->text(), "12.0");
  EXPECT_EQ(find<QLabel>("invitationCode")->text(), "My Invitation Code: 4242");
  EXPECT_EQ(find<QLabel>("invitationLink")->accessibleName(), "https://site.example/share?code=4242");
  // The page as it opens, before the toasts of the actions below cover part of it.
  EXPECT_FALSE(veltra::test::saveScreenshot(window_.get(), "share_page_en").isEmpty());

  // The view's code and the written plain picture both read back as the link.
  const QString viewFile = path("qr_view.png");
  ASSERT_TRUE(page->qrView()->pixmap().save(viewFile));
  EXPECT_EQ(decodeQr(viewFile), "https://site.example/share?code=4242");
  EXPECT_EQ(decodeQr(QDir(path("Documents")).filePath("Veltra_QR.png")),
            "https://site.example/share?code=4242");

  QTest::mouseClick(find<QToolButton>("copyCodeButton"), Qt::LeftButton);
  QTest::mouseClick(find<QPushButton>("copyLinkButton"), Qt::LeftButton);
  EXPECT_EQ(clipboard_->texts, (QStringList{"4242", "https://site.example/share?code=4242"}));

  QTest::keyClicks(page->codeField(), "1001");
  QTest::mouseClick(find<QPushButton>("submitButton"), Qt::LeftButton);
  QCoreApplication::processEvents();
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(bodies_[0].dump(), R"({"userNumber":1001})");
  EXPECT_EQ(page->codeField()->text(), "1001");  // the field keeps its text

  // The main page's table builds this page for "share".
  std::unique_ptr<QWidget> top(createTopPage("share", nullptr));
  EXPECT_NE(dynamic_cast<SharePage*>(top.get()), nullptr);
}

TEST_F(ReferralPage, ScreenshotsInPersianAndTheSwitchToArabic) {
  veltra::test::useLanguage("fa");
  auto* page = new SharePage();
  window_->setContent(page);
  QCoreApplication::processEvents();
  EXPECT_EQ(page->layoutDirection(), Qt::RightToLeft);
  EXPECT_FALSE(veltra::test::saveScreenshot(window_.get(), "share_page_fa").isEmpty());
  auto* scroll = page->findChild<QScrollArea*>("shareScroll");
  scroll->verticalScrollBar()->setValue(10000);
  EXPECT_FALSE(veltra::test::saveScreenshot(window_.get(), "share_page_bottom_fa").isEmpty());

  // The code's copy answers in the page's language; the link's in English in every language.
  QTest::mouseClick(find<QToolButton>("copyCodeButton"), Qt::LeftButton);
  EXPECT_EQ(toasts(), QStringList{S::of().copySuccessful()});
  EXPECT_NE(S::of().copySuccessful(), "Copy successful");
  clearToasts();
  QTest::mouseClick(find<QPushButton>("copyLinkButton"), Qt::LeftButton);
  EXPECT_EQ(toasts(), QStringList{"Copy successful"});
  clearToasts();

  // A switch to Arabic redraws the open page in place.
  const QString persianShare = find<QPushButton>("shareQrButton")->text();
  veltra::test::useLanguage("ar");
  EXPECT_EQ(window_->content(), page);
  EXPECT_EQ(find<QPushButton>("shareQrButton")->text(), S::of().shareQrcode());
  EXPECT_NE(find<QPushButton>("shareQrButton")->text(), persianShare);
  EXPECT_EQ(find<QLabel>("invitationCode")->text(), S::of().myInvitationCode() + " 4242");
  EXPECT_EQ(page->layoutDirection(), Qt::RightToLeft);
}

// The friend's-code box refuses what is not a code before anything is sent; a clipboard that
// refuses is said so.
TEST_F(ReferralPage, BadCodesAreRefusedBeforeSendingAndARefusingClipboardIsReported) {
  auto* page = new SharePage();
  window_->setContent(page);
  QCoreApplication::processEvents();
  const std::vector<QString> bad = {QString(),           QString(10000, '7'),   QString("\u2003\u3000"),
                                    QString("12\u0001"), QString("\U0001F600"), QString("12 34")};
  for (const QString& text : bad) {
    window_->toasts().dismissAllToasts();
    page->codeField()->setText(text);
    QTest::mouseClick(find<QPushButton>("submitButton"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(toasts(), QStringList{"Please enter your friend's invitation code (digits only)."})
        << text.left(12).toStdString();
    EXPECT_EQ(window_->toasts().loadingCount(), 0);
  }
  EXPECT_TRUE(bodies_.empty());

  clipboard_->accept = false;
  window_->toasts().dismissAllToasts();
  QTest::mouseClick(find<QPushButton>("copyLinkButton"), Qt::LeftButton);
  EXPECT_EQ(toasts(), QStringList{"The clipboard did not take the text."});
}

namespace {

struct PageShare : SharePort {
  bool opens = true;
  QCoro::Task<bool> shareFiles(QStringList, QRect) override { co_return opens; }
};

}  // namespace

// "Share QrCode" says where the picture was saved, in the interface's language, whether or not
// a folder or share sheet opened for it; the loading indicator shows meanwhile in its usual place.
TEST_F(ReferralPage, SharingSaysWhereThePictureWasSavedInTheUsersLanguage) {
  auto share = std::make_shared<PageShare>();
  Ports::set<SharePort>(share);
  const QString file = QChar(0x2066) +
                       QDir::toNativeSeparators(QDir(path("Documents")).filePath("Veltra_QR.png")) +
                       QChar(0x2069);
  for (const char* lang : {"en", "ar"}) {
    for (bool opens : {true, false}) {
      SCOPED_TRACE(std::string(lang) + (opens ? " folder opened" : " nothing opened"));
      veltra::test::useLanguage(lang);
      share->opens = opens;
      window_->setContent(new SharePage());
      QCoreApplication::processEvents();
      clearToasts();
      QTest::mouseClick(find<QPushButton>("shareQrButton"), Qt::LeftButton);
      ASSERT_TRUE(veltra::test::spinUntil([&] { return window_->toasts().loadingCount() == 1; },
                                          std::chrono::seconds(5)));
      if (opens) {
        EXPECT_FALSE(
            veltra::test::saveScreenshot(window_.get(), QString("share_qr_saving_") + lang).isEmpty());
      }
      ASSERT_TRUE(veltra::test::spinUntil(
          [&] {
            return window_->toasts().loadingCount() == 0 && !window_->toasts().visibleTexts().isEmpty();
          },
          std::chrono::seconds(60)));
      EXPECT_EQ(window_->toasts().visibleTexts(), QStringList{S::of().theQrPictureWasSavedTo().arg(file)});
      if (opens) {
        EXPECT_FALSE(
            veltra::test::saveScreenshot(window_.get(), QString("share_qr_saved_") + lang).isEmpty());
      }
    }
  }
}
