#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPixmap>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QApplication>
#include <QImage>
#include <QDialogButtonBox>
#include <QEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "ui/ports/link_opener.h"
#include "ui/ports/ports.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"
#include "ui/ui_locale.h"
#include "ui/pages/login/login_widgets.h"
#include "ui/widgets/cycle_button.h"
#include "veltra/test/ui_test_window.h"

namespace veltra {
namespace {

TEST(DesignScaleTest, SizesFollowTheWindowAndFontsStayReadable) {
  DesignScale::setWindowSize(QSize(980, 600));
  EXPECT_DOUBLE_EQ(DesignScale::w(200), 200);
  EXPECT_DOUBLE_EQ(DesignScale::font(40), 40);
  DesignScale::setWindowSize(QSize(500, 700));
  EXPECT_NEAR(DesignScale::w(980), 500, 1e-9);
  EXPECT_NEAR(DesignScale::h(600), 700, 1e-9);
  EXPECT_NEAR(DesignScale::font(40), 40 * 500.0 / 980, 1e-9);  // above the floor: plain scaling
  double previous = 0;
  for (double units : {2.0, 10.0, 14.0, 16.0, 20.0, 24.0, 30.0, 32.0, 36.0}) {
    const double px = DesignScale::font(units);
    EXPECT_GE(px, DesignScale::kMinFontPx) << units;
    EXPECT_GE(px, previous) << units;
    previous = px;
  }
  EXPECT_LT(DesignScale::font(14), DesignScale::font(24));
}

TEST(TextStyleTest, WeightsColourAndSize) {
  const TextStyle style = MyTextStyle::semiBold(0x80FF0000, 14);
  EXPECT_EQ(style.color, QColor(255, 0, 0, 128));
  EXPECT_EQ(style.pixelSize, 14);
  EXPECT_EQ(style.weight, 600);
  EXPECT_EQ(style.font().pixelSize(), 14);
  EXPECT_EQ(style.font().weight(), QFont::DemiBold);
  EXPECT_EQ(MyTextStyle::regular(0xFF000000, 12).weight, 400);
  EXPECT_EQ(MyTextStyle::medium(0xFF000000, 12).weight, 500);
}

TEST(CycleButtonTest, GreenByDefaultAndPressesAreGuarded) {
  int presses = 0;
  std::unique_ptr<QPushButton> plain(buildCycleBtn("Close", [&] { ++presses; }));
  std::unique_ptr<QPushButton> grey(buildCycleBtn(
      "Grey", [] { throw std::runtime_error("boom"); }, QColor(Qt::gray)));
  EXPECT_EQ(plain->height(), 40);
  EXPECT_EQ(plain->property("fillColor").value<QColor>(), QColor(0x25, 0xCE, 0x64));
  EXPECT_EQ(grey->property("fillColor").value<QColor>(), QColor(Qt::gray));
  QTest::mouseClick(plain.get(), Qt::LeftButton);
  QTest::mouseClick(grey.get(), Qt::LeftButton);  // the exception stays inside the slot
  EXPECT_EQ(presses, 1);
}

// The colour most pixels of the inner part have: a pill's fill, or a link's background.
QRgb dominant(const QImage& image, const QRect& inner) {
  std::map<QRgb, int> counts;
  for (int y = inner.top(); y <= inner.bottom(); ++y) {
    for (int x = inner.left(); x <= inner.right(); ++x) ++counts[image.pixel(x, y)];
  }
  return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })
      ->first;
}

// Keyboard focus on a styled pill or text link: its fill or background stays as it was (the base
// style's focus frame is a dark filled box over it), and a pill gets a ring on its edge.
TEST(FocusRingTest, APillOrALinkWithTheFocusKeepsItsFillAndAPillGetsARing) {
  QWidget window;
  window.setStyleSheet(QStringLiteral("background: #F5F6F8;"));
  window.resize(320, 160);
  auto* first = new QLineEdit(&window);
  first->setGeometry(10, 10, 100, 24);
  auto* pill = buildCycleBtn(QStringLiteral("Send Code"), {}, std::nullopt, &window);
  pill->setGeometry(10, 50, 140, 40);
  auto* link = login::buildLink(QStringLiteral("forgotLink"), &window, false);
  link->setText(QStringLiteral("Forgot password"));
  link->setGeometry(10, 110, 150, 30);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  first->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), first);
  struct Case {
    QPushButton* control;
    bool ring;
  };
  for (const Case& c : {Case{pill, true}, Case{link, false}}) {
    SCOPED_TRACE(c.control->text().toStdString());
    const QImage before = c.control->grab().toImage();
    // Tab, as a keyboard user moves: the style draws its frame only after a keyboard focus change.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), c.control);
    const QImage after = c.control->grab().toImage();
    ASSERT_EQ(before.size(), after.size());
    // The middle of the control: a pill's rounded ends carry its ring.
    const int end = c.ring ? before.height() / 2 + 2 : 4;
    const QRect inner = QRect(QPoint(0, 0), before.size()).adjusted(end, 4, -end, -4);
    const QRgb fill = dominant(before, inner);
    int fillChanged = 0;
    for (int y = inner.top(); y <= inner.bottom(); ++y) {
      for (int x = inner.left(); x <= inner.right(); ++x) {
        if (before.pixel(x, y) == fill && after.pixel(x, y) != fill) ++fillChanged;
      }
    }
    EXPECT_EQ(fillChanged, 0) << "the focus covers the control's fill";
    int edgeChanged = 0;
    for (int x = 0; x < before.width(); ++x) {
      if (before.pixel(x, 1) != after.pixel(x, 1)) ++edgeChanged;
    }
    EXPECT_EQ(edgeChanged > 0, c.ring);
  }
}

// A picture with text in it draws that text in whatever font the system has under the name,
// serif where it has none (under Wine): the application's pictures carry their letters as outlines.
TEST(PicturesTest, NoPictureOfTheApplicationNeedsAFont) {
  int pictures = 0;
  // Our own pictures; the bundled flags are the flag set's.
  QDirIterator it(QStringLiteral(":/assets/images"), {QStringLiteral("*.svg")}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray svg = file.readAll();
    EXPECT_FALSE(svg.contains("<text")) << path.toStdString();
    ++pictures;
  }
  ASSERT_GT(pictures, 0) << "the pictures are in the resources";
  for (const char* name : {"icon_vip_dialog.svg", "img_logo@2x.svg", "icon_google@2x.svg"}) {
    QSvgRenderer renderer(QStringLiteral(":/assets/images/") + QString::fromLatin1(name));
    ASSERT_TRUE(renderer.isValid()) << name;
    QImage image(renderer.defaultSize() * 3, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    QLabel shown;
    shown.setPixmap(QPixmap::fromImage(image));
    shown.resize(image.size());
    EXPECT_FALSE(
        test::saveScreenshot(&shown, QStringLiteral("picture_") + QString::fromLatin1(name)).isEmpty());
  }
}

TEST(LinkOpenerTest, OnlyWebLinksWithAHostOpen) {
  struct Case {
    const char* url;
    bool openable;
  };
  for (const Case c : {Case{"https://example.com/a?b=1#c", true}, Case{"HTTP://example.com", true},
                       Case{"javascript:alert(1)", false}, Case{"file:///etc/passwd", false},
                       Case{"ftp://example.com", false}, Case{"https://", false}, Case{"", false}}) {
    EXPECT_EQ(LinkOpener::isOpenable(QUrl(QString::fromLatin1(c.url))), c.openable) << c.url;
  }
  EXPECT_FALSE(LinkOpener::system()->openUrl(QUrl("file:///etc/passwd")));
}

TEST(PortsTest, MissingPortIsAClearError) {
  Ports::reset();
  EXPECT_FALSE(Ports::has<LinkOpener>());
  EXPECT_THROW(Ports::get<LinkOpener>(), std::runtime_error);
  Ports::set<LinkOpener>(LinkOpener::system());
  EXPECT_TRUE(Ports::has<LinkOpener>());
  Ports::reset();
}

class LanguageProbe : public QWidget {
 public:
  int changes = 0;

 protected:
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::LanguageChange) ++changes;
    QWidget::changeEvent(event);
  }
};

TEST(UiLocaleTest, RightToLeftForArabicAndPersianAndEveryWidgetRetranslates) {
  QWidget top;
  auto* child = new LanguageProbe;
  child->setParent(&top);
  applyUiLocale("ar");
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(QLocale().language(), QLocale::Arabic);
  applyUiLocale("fa");
  EXPECT_EQ(QApplication::layoutDirection(), Qt::RightToLeft);
  applyUiLocale("de");
  EXPECT_EQ(QApplication::layoutDirection(), Qt::LeftToRight);
  EXPECT_GE(child->changes, 3);
  applyUiLocale("en");
}

// Qt's own texts (a field's context menu, the standard buttons) follow the interface's
// language; a language Qt has no catalogue for shows them in English.
TEST(UiLocaleTest, QtsOwnTextsFollowTheInterfaceLanguage) {
  QLineEdit field;
  auto copyText = [&] {
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    // The copy entry is the one that names the copy shortcut (in the language's own words).
    const QString shortcut = QKeySequence(QKeySequence::Copy).toString(QKeySequence::NativeText);
    for (QAction* action : menu->actions()) {
      if (action->text().endsWith(QLatin1Char('\t') + shortcut))
        return action->text().section(QLatin1Char('\t'), 0, 0);
    }
    return QStringLiteral("<no copy action>");
  };
  auto cancelText = [] {
    QDialogButtonBox box(QDialogButtonBox::Cancel);
    return box.button(QDialogButtonBox::Cancel)->text();
  };
  const QString englishCopy = copyText();
  const QString englishCancel = cancelText();
  ASSERT_EQ(englishCopy, "&Copy");
  ASSERT_EQ(englishCancel, "Cancel");

  applyUiLocale("de");
  EXPECT_EQ(copyText(), "&Kopieren");
  EXPECT_EQ(cancelText(), "Abbrechen");
  for (const char* code : {"fr", "ar", "fa", "ru", "ja", "af"}) {  // "af" holds the Dutch texts
    applyUiLocale(code);
    EXPECT_NE(copyText(), englishCopy) << code;
    EXPECT_NE(cancelText(), englishCancel) << code;
  }
  applyUiLocale("el");  // Qt has no Greek catalogue
  EXPECT_EQ(copyText(), englishCopy);
  applyUiLocale("en");
  EXPECT_EQ(copyText(), englishCopy);
  EXPECT_EQ(cancelText(), englishCancel);
}

}  // namespace
}  // namespace veltra
