// The referral page on a screen of device pixel ratio 2: the QR view is drawn at the screen's
// pixels, not scaled up from half of them.

#include <gtest/gtest.h>

#include <QImage>

#include "controller/controller_registry.h"
#include "controller/share_controller.h"
#include "settings_fixture.h"
#include "ui/pages/share/share_page.h"
#include "veltra/test/app_environment.h"

namespace veltra {
namespace {

// The environment is registered during static initialisation. Its callback sets the offscreen
// platform and a scale factor of 2 in the process environment before the application is built.
const auto* const kScreen =
    ::testing::AddGlobalTestEnvironment(new test::AppEnvironment("share_page_hidpi_tests", [] {
      qputenv("QT_QPA_PLATFORM", "offscreen");
      qputenv("QT_SCALE_FACTOR", "2");
    }));

class ReferralPageHiDpi : public test::SettingsFixture {};

TEST_F(ReferralPageHiDpi, TheQrViewIsDrawnAtTheScreensPixels) {
  test::useLanguage("en");
  GlobalData::appDataForTesting().userData.userNumber = 4242;
  // The controller is put into the registry before the page is constructed, with a sender that
  // answers every request with an empty object.
  ControllerRegistry::put<ShareController>(std::make_shared<ShareController>(
      [](Json) -> QCoro::Task<Json> { co_return Json::object(); }, [this] { return path("Documents"); },
      QStringLiteral("https://site.example")));
  auto* page = new SharePage();
  window_->setContent(page);
  QCoreApplication::processEvents();
  ASSERT_EQ(page->devicePixelRatioF(), 2.0);
  const QPixmap qr = page->qrView()->pixmap();
  EXPECT_EQ(qr.devicePixelRatio(), 2.0);
  // At ratio 2, the pixmap holds twice the view's size in pixels, while its device-independent
  // size equals the view's size.
  EXPECT_EQ(qr.size(), page->qrView()->size() * 2);
  EXPECT_EQ(qr.deviceIndependentSize(), QSizeF(page->qrView()->size()));
  const QString file = path("qr_view_2x.png");
  ASSERT_TRUE(qr.save(file));
  // The saved pixmap is at native pixels, and zbarimg must still read the full link from it.
  EXPECT_EQ(test::decodeQr(file), "https://site.example/share?code=4242");
  EXPECT_FALSE(test::saveScreenshot(window_.get(), "share_page_2x_en").isEmpty());
}

}  // namespace
}  // namespace veltra
