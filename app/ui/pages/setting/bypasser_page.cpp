/*
 * Builds the split-tunnelling settings page and the pill-shaped SwitchButton it uses. The page has
 * two mode switches, and under each mode two rows that count its website and rule lists and open
 * the page that edits them. The constructor creates every widget first and then calls rebuild,
 * which is the single place that writes texts, switch states, counts, visibility and right-to-left
 * mirroring. rebuild runs again when the node controller reports a change, when an AppUpdate
 * arrives on the event bus, and on language or layout-direction changes.
 */
#include "ui/pages/setting/bypasser_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "bean/events.h"
#include "common/global_data.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/pages/setting/page_title_bar.h"
#include "ui/pages/setting/setting_items.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"
#include "ui/widgets/navigator.h"

namespace veltra {

namespace {

// Maps the slots of the four count rows to indexes 0 to 3 of counts_ and countLabels_: 2 and 3 sit
// under the first mode, 5 and 6 under the second. Any other slot gives -1.
int slotIndex(int slot) {
  switch (slot) {
    case 2:
      return 0;
    case 3:
      return 1;
    case 5:
      return 2;
    case 6:
      return 3;
    default:
      return -1;
  }
}

}  // namespace

// The fixed size comes from sizeHint, 40 by 22, so layouts never stretch the switch.
SwitchButton::SwitchButton(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  setFocusPolicy(Qt::StrongFocus);
}

void SwitchButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The track is inset by one pixel on each side, giving 38 by 20 at the fixed size. A corner
  // radius of half its height makes both ends round.
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  painter.setPen(Qt::NoPen);
  painter.setBrush(isChecked() ? Colors::qcolor(Colors::green) : Colors::qcolor(Colors::buttonGrey));
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  // The knob is 4 pixels shorter than the track, which leaves a 2-pixel margin: 16 pixels across
  // on a 20-pixel track.
  const double knob = track.height() - 4;
  // The knob sits at the "on" end: the right, or the left in a right-to-left layout.
  const bool atEnd = isChecked() != (layoutDirection() == Qt::RightToLeft);
  // For the 38-wide track starting at x 1, the knob's left edge is 39 - 2 - 16 = 21 at the end and
  // 3 at the start.
  const double x = atEnd ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(Colors::qcolor(Colors::white));
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  // When focused, a 1-pixel ring is drawn over the track outline. It has no fill, so the knob
  // stays visible.
  if (hasFocus()) {
    painter.setPen(QPen(Colors::qcolor(Colors::switchFocusRing), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  }
}

BypasserPage::BypasserPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("bypasserPage"));
  setAccessibleName(QStringLiteral("Split Tunneling"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  titleBar_ = new PageTitleBar([] { return S::of().bypasser(); }, this);
  layout->addWidget(titleBar_);
  // The mode rows and count rows must exist before rebuild runs, because rebuild writes into every
  // label and switch they set.
  layout->addWidget(buildItem1Notify());
  layout->addWidget(buildItemView(QStringLiteral("bypassSitesRow"), 2));
  layout->addWidget(buildItemView(QStringLiteral("bypassRulesRow"), 3));
  layout->addWidget(new SettingDivider(this));
  layout->addWidget(buildItem2Notify());
  layout->addWidget(buildItemView(QStringLiteral("routeSitesRow"), 5));
  layout->addWidget(buildItemView(QStringLiteral("routeRulesRow"), 6));
  layout->addStretch(1);

  // Without a registered node controller the page refreshes only on bus updates and on language or
  // direction changes. rebuild then reads the mode from the saved app data.
  if (NodeController* node = registeredController<NodeController>()) {
    connect(node, &NodeController::changed, this, guarded([this] { rebuild(); }));
  }
  // The subscription is kept in updates_ so the destructor can cancel it.
  updates_ = GlobalData::eventBus().listen<AppUpdate>(
      [this](const AppUpdate&) { guardedCall([this] { rebuild(); }); }, this);
  rebuild();
}

// Cancelling stops the bus from calling rebuild on this page once it is destroyed.
BypasserPage::~BypasserPage() { updates_.cancel(); }

namespace {

// Builds one mode row, with the title and a wrapped description stacked on one side and the switch
// centred vertically on the other. The three widgets come back through the reference parameters,
// so the caller's members point at them. Their texts are left empty for rebuild to fill.
QWidget* modeRow(QWidget* parent, const QString& objectName, QLabel*& title, QLabel*& description,
                 SwitchButton*& toggle) {
  auto* row = new QWidget(parent);
  row->setObjectName(objectName);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(16, 10, 16, 10);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  title = new QLabel(row);
  title->setObjectName(QStringLiteral("title"));
  MyTextStyle::semiBold(Colors::textDark, DesignScale::font(28)).apply(title);
  description = new QLabel(row);
  description->setObjectName(QStringLiteral("description"));
  description->setWordWrap(true);
  MyTextStyle::regular(Colors::textGrey, DesignScale::font(24)).apply(description);
  texts->addWidget(title);
  texts->addWidget(description);
  line->addLayout(texts, 1);
  toggle = new SwitchButton(row);
  toggle->setObjectName(QStringLiteral("switch"));
  line->addWidget(toggle, 0, Qt::AlignVCenter);
  return row;
}

}  // namespace

QWidget* BypasserPage::buildItem1Notify() {
  QWidget* row = modeRow(this, QStringLiteral("directRow"), directTitle_, directDescription_, direct_);
  // Switching on stores mode 1 and switching off stores 0. When the controller reports the change,
  // rebuild overwrites the switch's own checked state with the stored value.
  connect(direct_, &SwitchButton::clicked, this,
          guarded([](bool on) { ControllerRegistry::find<NodeController>().setBypasserType(on ? 1 : 0); }));
  return row;
}

QWidget* BypasserPage::buildItem2Notify() {
  QWidget* row = modeRow(this, QStringLiteral("routeRow"), routeTitle_, routeDescription_, route_);
  // This works like the first mode but stores 2. Only one value is stored, so after rebuild,
  // turning either switch on shows the other as off.
  connect(route_, &SwitchButton::clicked, this,
          guarded([](bool on) { ControllerRegistry::find<NodeController>().setBypasserType(on ? 2 : 0); }));
  return row;
}

QWidget* BypasserPage::buildItemView(const QString& objectName, int slot) {
  auto* row = new TappableRow(
      [this, slot] {
        const QString route =
            (slot == 2 || slot == 5) ? QStringLiteral("/addWebsite") : QStringLiteral("/addRule");
        if (slotIndex(slot) < 0) {
          return;
        }
        if (Navigator* navigator = Navigator::of(this)) {
          navigator->push(route, QVariantMap{{QStringLiteral("type"), slot <= 3 ? 1 : 2}});
        }
      },
      this);
  row->setObjectName(objectName);
  auto* line = new QHBoxLayout(row);
  // These margins suit left-to-right; rebuild swaps them for right-to-left.
  line->setContentsMargins(32, 6, 16, 6);
  auto* label = new QLabel(row);
  label->setObjectName(QStringLiteral("count"));
  MyTextStyle::regular(Colors::textDark, DesignScale::font(26)).apply(label);
  auto* chevron = new QLabel(row);
  chevron->setObjectName(QStringLiteral("arrow"));
  chevron->setFixedSize(16, 16);
  line->addWidget(label, 1);
  line->addWidget(chevron);
  // Rows are stored by slot index so that rebuild can pair each one with its list size.
  const int index = slotIndex(slot);
  counts_[index] = row;
  countLabels_[index] = label;
  return row;
}

// Both events need rebuild: a new language needs new texts, and a new direction needs the count
// rows' margins and arrows mirrored again.
void BypasserPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) {
    guardedCall([this] { rebuild(); });
  }
}

void BypasserPage::rebuild() {
  NodeController* node = registeredController<NodeController>();
  // The mode comes from the node controller when one is registered, otherwise from the saved app
  // data. Mode 1 checks the bypass switch, 2 the route switch, and 0 leaves both off.
  const std::int64_t mode = node != nullptr ? node->bypasserType() : GlobalData::appData().bypasserType;
  // The list sizes always come from the saved app data, even when a controller is registered.
  const AppData& saved = GlobalData::appData();
  const S s = S::of();
  directTitle_->setText(s.bypassVpn());
  directDescription_->setText(s.selectAppsAndSiteThatWillConnectToTheInternet());
  routeTitle_->setText(s.routeViaVpn());
  routeDescription_->setText(s.selectAppsAndSiteThatWillExclusivelyGoThroughThe());
  direct_->setAccessibleName(directTitle_->text());
  route_->setAccessibleName(routeTitle_->text());
  direct_->setChecked(mode == 1);
  route_->setChecked(mode == 2);
  // The order of sizes matches slot indexes 0 to 3, so even indexes are website lists and odd ones
  // rule lists. Three bypass sites, for example, give "3 " followed by the websites-selected text
  // in row 0.
  const std::size_t sizes[4] = {saved.bypassSiteList.size(), saved.bypassSubList.size(),
                                saved.routeSiteList.size(), saved.routeSubList.size()};
  for (int i = 0; i < 4; ++i) {
    const bool sites = i % 2 == 0;
    countLabels_[i]->setText(QString::number(sizes[i]) + QLatin1Char(' ') +
                             (sites ? s.websitesSelected() : s.rulesSelected()));
    counts_[i]->setAccessibleName(countLabels_[i]->text());
    // Rows 0 and 1 show only in mode 1, and rows 2 and 3 only in mode 2, so mode 0 hides all four.
    counts_[i]->setVisible(i < 2 ? mode == 1 : mode == 2);
    // The count rows stand indented under their mode, at the leading edge in either direction.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    counts_[i]->layout()->setContentsMargins(rtl ? 16 : 32, 6, rtl ? 32 : 16, 6);
    QPixmap arrow = settingImage(QStringLiteral("icon_right.png"), QSize(16, 16), counts_[i]);
    // In right-to-left the chevron is mirrored horizontally so that it points toward the trailing
    // side.
    if (layoutDirection() == Qt::RightToLeft) {
      arrow = arrow.transformed(QTransform().scale(-1, 1));
    }
    counts_[i]->findChild<QLabel*>(QStringLiteral("arrow"))->setPixmap(arrow);
  }
}

}  // namespace veltra
