/*
 * Supplies the account pages' shared building blocks: text roles turned into font styles,
 * stylesheet-drawn buttons, an app bar with a back arrow, field and badge styles, and SVG icons
 * rendered into pixmaps. Every label made through prepareLabel, and the app bar's back button,
 * gets its own LeadingEdge filter, parented to it, that redoes its alignment or arrow when its
 * layout direction changes. The size helpers at the end give the fixed pixel values the pages lay
 * out with.
 */
#include "ui/pages/account/account_styles.h"

#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/focus_ring.h"
#include "ui/style/my_text_style.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QSvgRenderer>

namespace veltra::accountui {

namespace {

// Each role picks a colour, a weight and a scaled font size; any value not listed falls to the
// body style, regular at 15.
TextStyle style(Text role) {
  switch (role) {
    case Text::title:
      return MyTextStyle::semiBold(Colors::textDark, DesignScale::font(24));
    case Text::emphasis:
      return MyTextStyle::medium(Colors::textDark, DesignScale::font(18));
    case Text::grey:
      return MyTextStyle::regular(Colors::textGrey, DesignScale::font(14));
    case Text::body:
    default:
      return MyTextStyle::regular(Colors::textDark, DesignScale::font(15));
  }
}

// Keeps leading-aligned labels on the page's leading edge. A plain QLabel aligns by its text's
// own direction, so on a right-to-left page "ID: 810002" or a device name in Latin letters would
// sit on the left while the rest of the page reads from the right.
class LeadingEdge : public QObject {
 public:
  using QObject::QObject;

  // Horizontal bits are replaced by the page's leading edge while vertical ones are kept, and
  // AlignAbsolute stops Qt from mirroring the choice again. Example: AlignLeft|AlignVCenter on a
  // right-to-left label becomes AlignRight|AlignVCenter|AlignAbsolute.
  static void apply(QLabel* l) {
    const Qt::Alignment a = l->alignment();
    if (a & (Qt::AlignHCenter | Qt::AlignJustify)) return;  // centred labels stay centred
    const Qt::Alignment edge = l->layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    l->setAlignment((a & Qt::AlignVertical_Mask) | edge | Qt::AlignAbsolute);
  }

  // One filter type serves both labels and back buttons; it only reacts and returns false, so
  // every event still reaches the widget.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutDirectionChange) {
      if (auto* l = qobject_cast<QLabel*>(watched)) apply(l);
      if (auto* b = qobject_cast<QPushButton*>(watched)) setBackArrow(b);
    }
    return false;
  }

  // The back control's arrow points towards the page's start, drawn as the other pages' is.
  static void setBackArrow(QPushButton* b) {
    b->setText(b->layoutDirection() == Qt::RightToLeft ? QStringLiteral("\u2192") : QStringLiteral("\u2190"));
  }
};

}  // namespace

// The role's style is resolved against QApplication::font(), so its result depends on the
// application font at call time.
QFont font(Text role) { return style(role).font(QApplication::font()); }

QLabel* label(QWidget* parent, const QString& objectName, Text role) {
  return prepareLabel(new QLabel(parent), objectName, role);
}

// Plain-text format keeps markup characters in names or addresses from being read as rich text;
// the alignment is fixed now and afterwards kept by the filter.
QLabel* prepareLabel(QLabel* l, const QString& objectName, Text role) {
  l->setObjectName(objectName);
  l->setTextFormat(Qt::PlainText);
  style(role).apply(l);
  LeadingEdge::apply(l);
  // The filter is a child of the label, so it is deleted with it.
  l->installEventFilter(new LeadingEdge(l));
  return l;
}

// Only the WindowText role changes; the rest of the label's palette is kept.
void setColor(QLabel* label, const QColor& color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
}

QPushButton* button(QWidget* parent, const QString& objectName, Button kind) {
  auto* b = new QPushButton(parent);
  b->setObjectName(objectName);
  b->setCursor(Qt::PointingHandCursor);
  // A 40 px minimum height with the 20 px border radius used below gives fully rounded ends.
  b->setMinimumHeight(40);
  QString css;
  switch (kind) {
    case Button::yellow:
      css = QStringLiteral(
                "QPushButton { background: %1; color: %2; border: none; border-radius: 20px;"
                " font-size: 15px; font-weight: 600; padding: 0 22px; }"
                "QPushButton:pressed { background: %3; }")
                .arg(Colors::css(Colors::purchaseGold), Colors::css(Colors::purchaseGoldText),
                     Colors::css(Colors::purchaseGoldPressed)) +
            focus_ring::ring(Colors::qcolor(Colors::purchaseGold), Colors::qcolor(Colors::goldFocusRing));
      // The yellow kind also carries an "opensPurchasePage" property that code or stylesheets can
      // select on.
      b->setProperty("opensPurchasePage", true);
      break;
    // The pressed colour is green made darker by factor 115, its brightness divided by 1.15; the
    // focus ring uses factor 150.
    case Button::green:
      css = QStringLiteral(
                "QPushButton { background: %1; color: %3; border: none; border-radius: 20px;"
                " font-size: 15px; font-weight: 500; padding: 0 22px; }"
                "QPushButton:pressed { background: %2; }")
                .arg(Colors::qcolor(Colors::green).name(), Colors::qcolor(Colors::green).darker(115).name(),
                     Colors::css(Colors::white)) +
            focus_ring::ring(Colors::qcolor(Colors::green), Colors::qcolor(Colors::green).darker(150));
      break;
    // The two outlined kinds differ only in text colour, dark or grey; both show focus by turning
    // the border green.
    case Button::outlined:
      css = QStringLiteral(
                "QPushButton { background: %1; color: %2; border: 1px solid %3;"
                " border-radius: 20px; font-size: 14px; padding: 0 18px; }"
                "QPushButton:pressed { background: %4; }")
                .arg(Colors::css(Colors::white), Colors::css(Colors::textDark),
                     Colors::css(Colors::outlinedBorder), Colors::css(Colors::outlinedPressed)) +
            focus_ring::borderColour(Colors::qcolor(Colors::green));
      break;
    case Button::outlinedGrey:
      css = QStringLiteral(
                "QPushButton { background: %1; color: %2; border: 1px solid %3;"
                " border-radius: 20px; font-size: 14px; padding: 0 18px; }"
                "QPushButton:pressed { background: %4; }")
                .arg(Colors::css(Colors::white), Colors::css(Colors::textGrey),
                     Colors::css(Colors::outlinedBorder), Colors::css(Colors::outlinedPressed)) +
            focus_ring::borderColour(Colors::qcolor(Colors::green));
      break;
  }
  // An enum value outside the four cases leaves css empty, so the button keeps Qt's default look.
  b->setStyleSheet(css);
  return b;
}

QPixmap icon(const QString& name, int size) {
  // Without a QApplication the ratio is 1. The pixmap has size × ratio device pixels: size 40 at
  // ratio 2 gives an 80×80 pixmap shown at 40×40 logical pixels.
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  QSvgRenderer renderer(QStringLiteral(":/assets/images/") + name);
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.fill(Qt::transparent);
  // A missing or unreadable SVG leaves a transparent pixmap of the full size, so layouts keep
  // their spacing.
  if (renderer.isValid()) {
    QPainter painter(&pixmap);
    QSizeF drawn = renderer.defaultSize();
    // The drawing is scaled to fit with its aspect kept, then centred: a 24×12 SVG in an 80×80
    // pixmap is drawn at 80×40, starting 20 px down.
    drawn.scale(QSizeF(size, size) * ratio, Qt::KeepAspectRatio);
    const QPointF origin((pixmap.width() - drawn.width()) / 2, (pixmap.height() - drawn.height()) / 2);
    renderer.render(&painter, QRectF(origin, drawn));
  }
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

// back and title must point to valid pointers; they receive the created back button and title
// label, both owned by the bar.
QWidget* appBar(QWidget* parent, QPushButton** back, QLabel** title) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(QStringLiteral("appBar"));
  bar->setMinimumHeight(48);
  auto* row = new QHBoxLayout(bar);
  // The left inset is half of margin(), 8 px, the right the full 16, with 4 above and below.
  row->setContentsMargins(margin() / 2, 4, margin(), 4);
  auto* b = new QPushButton(bar);
  b->setObjectName(QStringLiteral("appBarBack"));
  b->setAccessibleName(QStringLiteral("Back"));
  b->setCursor(Qt::PointingHandCursor);
  b->setFlat(true);
  // The arrow is set once here and reset by the filter whenever the button's layout direction
  // changes.
  LeadingEdge::setBackArrow(b);
  b->installEventFilter(new LeadingEdge(b));
  // A fixed 36×36 size with the 18 px radius makes the hover and focus background a circle.
  b->setFixedSize(36, 36);
  b->setStyleSheet(
      QStringLiteral("QPushButton { border: none; border-radius: 18px; font-size: 20px; color: %1; }"
                     "QPushButton:hover, QPushButton:pressed, QPushButton:focus { background: %2; }")
          .arg(Colors::css(Colors::textDark), Colors::css(Colors::iconButtonHover)) +
      focus_ring::noBox());
  row->addWidget(b);
  auto* t = label(bar, QStringLiteral("appBarTitle"), Text::emphasis);
  row->addWidget(t, 1);
  *back = b;
  *title = t;
  return bar;
}

// Green pill badge: 9 px radius around 12 px text.
void styleBadge(QLabel* badge) {
  badge->setStyleSheet(
      QStringLiteral("QLabel { background: %1; color: %2; border-radius: 9px; padding: 2px 10px;"
                     " font-size: 12px; font-weight: 500; }")
          .arg(Colors::qcolor(Colors::green).name(), Colors::css(Colors::white)));
}

void styleField(QLineEdit* field) {
  field->setMinimumHeight(42);
  // The placeholders are numbered out of order; arg fills them by number, so %1 (green) is the
  // focus border and %2 (white) the background.
  field->setStyleSheet(QStringLiteral("QLineEdit { background: %2; border: 1px solid %3; border-radius: 8px;"
                                      " padding: 0 12px; font-size: 14px; color: %4; }"
                                      "QLineEdit:focus { border-color: %1; }")
                           .arg(Colors::qcolor(Colors::green).name(), Colors::css(Colors::white),
                                Colors::css(Colors::outlinedBorder), Colors::css(Colors::textDark)));
}

// Fixed pixel values, not scaled by DesignScale.
int margin() { return 16; }
int spacing() { return 10; }
int iconSize() { return 40; }
int emptyImageSize() { return 120; }

}  // namespace veltra::accountui
