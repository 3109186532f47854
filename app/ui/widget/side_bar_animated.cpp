/*
 * SideBarAnimated lays out one SideBarEntry button per item, a SideBarHighlight that repaints the
 * selected row in green with a white icon and label, and a toggle button. Two linear
 * QVariantAnimations drive the bar's width and the highlight's vertical offset. Every value change
 * calls relayout, which places the bar at the host's leading edge and sets the geometry of all its
 * children, mirrored for right to left through QStyle::visualRect. Labels show only while the bar
 * is not collapsed and the window is at least kSwitchWidth wide. A tap on an entry or a MenuClose
 * event collapses the bar, and the parent's resize and direction changes reach relayout through an
 * event filter.
 */
#include "ui/widget/side_bar_animated.h"

#include "bean/events.h"
#include "common/global_data.h"
#include "ui/guarded.h"
#include "ui/style/colors.h"
#include "ui/widget/tinted_icon.h"
#include "ui/style/focus_ring.h"

#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QToolButton>

#include <cmath>
#include <stdexcept>

namespace veltra {

namespace {

// Inset of the rows from both edges of the bar.
constexpr int kSideMargin = 12;
constexpr int kIconLeft = 30;  // the icon stays in place when the bar opens
constexpr int kIconSize = 24;
constexpr int kLabelGap = 14;
constexpr int kLogoTop = 22;
constexpr int kLogoSize = 44;
// 22 + 44 + 26 = 92: the list starts 26 below the logo.
constexpr int kListTop = kLogoTop + kLogoSize + 26;
constexpr int kToggleSize = 40;
constexpr int kToggleBottom = 20;

QFont labelFont(const QFont& base) {
  QFont f = base;
  f.setPixelSize(14);
  f.setWeight(QFont::Medium);
  return f;
}

// Icon and label of an entry inside its row, mirrored for right-to-left.
void paintRow(QPainter& p, const QWidget& w, const SideBarItem& item, bool selected, bool expanded) {
  const QColor color = Colors::qcolor(selected ? Colors::white : Colors::sidebarIcon);
  const QRect rowRect = w.rect();
  // In row coordinates the icon sits at 30 - 12 = 18, centred vertically: for a 48-high row, y =
  // 12.
  const QRect iconRect(kIconLeft - kSideMargin, (rowRect.height() - kIconSize) / 2, kIconSize, kIconSize);
  const QPixmap icon =
      tintedIcon(selected ? item.selectedIcon : item.unselectedIcon, color, kIconSize, w.devicePixelRatioF());
  const QRect iconAt = QStyle::visualRect(w.layoutDirection(), rowRect, iconRect);
  if (!icon.isNull()) {
    p.drawPixmap(iconAt.topLeft(), icon);
  }
  if (item.badge) {
    p.setPen(Qt::NoPen);
    p.setBrush(Colors::qcolor(Colors::red));
    // A 9 by 9 dot that overlaps the icon's top right corner. With the icon at x 18..41, the dot
    // covers x 36..44 and y 10..18.
    const QRect dot = QStyle::visualRect(w.layoutDirection(), rowRect,
                                         QRect(iconRect.right() - 5, iconRect.top() - 2, 9, 9));
    p.drawEllipse(dot);
  }
  if (expanded) {
    // left = 41 + 1 + 14 = 56. In a 260-wide bar the row is 236 wide, so the text box is 236 - 56
    // - 8 = 172 wide.
    const int left = iconRect.right() + 1 + kLabelGap;
    const QRect textRect = QStyle::visualRect(w.layoutDirection(), rowRect,
                                              QRect(left, 0, rowRect.width() - left - 8, rowRect.height()));
    p.setPen(color);
    p.setFont(labelFont(w.font()));
    // Qt mirrors AlignLeft for right-to-left text: the label always starts at the icon.
    const int flags = Qt::AlignVCenter | Qt::AlignLeft;
    // The label is measured word-wrapped first. If the wrapped text fits the box it is drawn that
    // way, otherwise it is drawn on one line, elided at the right.
    const QRect wrapped = p.fontMetrics().boundingRect(textRect, flags | Qt::TextWordWrap, item.label);
    if (wrapped.height() <= textRect.height() && wrapped.width() <= textRect.width()) {
      p.drawText(textRect, flags | Qt::TextWordWrap, item.label);
    } else {
      p.drawText(textRect, flags, p.fontMetrics().elidedText(item.label, Qt::ElideRight, textRect.width()));
    }
  }
}

}  // namespace

class SideBarEntry : public QAbstractButton {
 public:
  // The entry reads its item from the bar's items_ by index, so setItems only needs a sync() to
  // refresh it. Only Tab gives it focus, not a click.
  SideBarEntry(SideBarAnimated* bar, int index) : QAbstractButton(bar), bar_(bar), index_(index) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
  }
  void sync() {
    const SideBarItem& item = bar_->items_[static_cast<size_t>(index_)];
    setAccessibleName(item.label);
    // The tooltip is shown only while the labels are hidden.
    setToolTip(bar_->isExpanded() ? QString() : item.label);
    update();
  }

 protected:
  // Always paints the unselected look; for the selected row, the highlight widget lies on top and
  // covers it.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || hasFocus()) {
      p.setPen(Qt::NoPen);
      p.setBrush(Colors::qcolor(Colors::sidebarEntryHover));
      p.drawRoundedRect(rect(), 10, 10);
    }
    paintRow(p, *this, bar_->items_[static_cast<size_t>(index_)], false, bar_->isExpanded());
  }
  // Repaints on enter and leave so the hover background follows the pointer.
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  SideBarAnimated* bar_;
  int index_;
};

class SideBarHighlight : public QWidget {
 public:
  explicit SideBarHighlight(SideBarAnimated* bar) : QWidget(bar), bar_(bar) {
    setObjectName(QStringLiteral("sideBarHighlight"));
    // Transparent for mouse events so a click reaches the entry underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Colors::qcolor(Colors::green));
    p.drawRoundedRect(rect(), 10, 10);
    // The position may be fractional or out of range, so it is floored and clamped. For five
    // items, 2.7 gives 2, -1 gives 0 and 9 gives 4.
    const int index = std::clamp(static_cast<int>(std::floor(bar_->selected_)), 0,
                                 static_cast<int>(bar_->items_.size()) - 1);
    const SideBarItem& item = bar_->items_[static_cast<size_t>(index)];
    paintRow(p, *this, item, true, bar_->isExpanded());
  }

 private:
  SideBarAnimated* bar_;
};

SideBarAnimated::SideBarAnimated(std::vector<SideBarItem> items, std::function<void(int)> onTap,
                                 double selected, QWidget* parent)
    : QWidget(parent), items_(std::move(items)), onTap_(std::move(onTap)), selected_(selected) {
  // Refused because the highlight always indexes items_.
  if (items_.empty()) {
    throw std::invalid_argument("Side bar Items Can't be empty");
  }
  setObjectName(QStringLiteral("sideBar"));
  setAccessibleName(QStringLiteral("Sidebar"));
  setAttribute(Qt::WA_StyledBackground, false);
  // The first offset is set without animating: position 2 gives 2 * 56 = 112.
  highlightOffset_ = selected_ * (kEntryHeight + kGap);

  for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
    auto* entry = new SideBarEntry(this, i);
    entry->setObjectName(QStringLiteral("sideBarItem%1").arg(i));
    // A tap collapses the bar first, then hands the entry's index to onTap_.
    QObject::connect(entry, &QAbstractButton::clicked, this, guarded([this, i] {
                       setCollapsed(true);
                       if (onTap_) onTap_(i);
                     }));
    entries_.push_back(entry);
  }
  highlight_ = new SideBarHighlight(this);

  toggle_ = new QToolButton(this);
  toggle_->setObjectName(QStringLiteral("sideBarToggle"));
  toggle_->setAutoRaise(true);
  toggle_->setCursor(Qt::PointingHandCursor);
  toggle_->setFixedSize(kToggleSize, kToggleSize);
  toggle_->setFocusPolicy(Qt::NoFocus);  // a pointer control: the focus a page hands on never sits here
  toggle_->setIconSize(QSize(kIconSize, kIconSize));
  toggle_->setStyleSheet(
      QStringLiteral("QToolButton { border: none; border-radius: 10px; background: transparent; }"
                     "QToolButton:hover { background: %1; }")
          .arg(Colors::css(Colors::sidebarToggleHover)) +
      focus_ring::noBox(QStringLiteral("QToolButton")));
  // Flips the state; setCollapsed does the animating.
  QObject::connect(toggle_, &QToolButton::clicked, this, guarded([this] { setCollapsed(!collapsed_); }));

  widthAnimation_.setDuration(kAnimationMs);
  widthAnimation_.setEasingCurve(QEasingCurve::Linear);
  // The animated value is not used here; relayout reads currentValue while the animation runs.
  QObject::connect(&widthAnimation_, &QVariantAnimation::valueChanged, this,
                   guarded([this](const QVariant&) { relayout(); }));
  highlightAnimation_.setDuration(kAnimationMs);
  highlightAnimation_.setEasingCurve(QEasingCurve::Linear);
  QObject::connect(&highlightAnimation_, &QVariantAnimation::valueChanged, this,
                   guarded([this](const QVariant& v) {
                     highlightOffset_ = v.toDouble();
                     relayout();
                   }));

  // The subscription is cancelled in the destructor.
  menuClose_ = GlobalData::eventBus().listen<MenuClose>(
      [this](const MenuClose&) { guardedCall([&] { setCollapsed(true); }); }, this);
  if (parent != nullptr) {
    // The filter follows the parent given at construction: its resizes and direction changes.
    parent->installEventFilter(this);
  }
  // Start and end are both the collapsed width, matching collapsed_'s initial true, so the
  // animation holds defined values before its first run.
  widthAnimation_.setStartValue(kCollapsedWidth);
  widthAnimation_.setEndValue(kCollapsedWidth);
  updateToggle();
  for (auto* e : entries_) e->sync();
  relayout();
}

SideBarAnimated::~SideBarAnimated() { menuClose_.cancel(); }

bool SideBarAnimated::isExpanded() const {
  const int windowWidth = window() != nullptr ? window()->width() : width();
  // Example: in a 500-wide window with collapsed_ false, the bar is expanded; once collapsed_ is
  // true it never is.
  return windowWidth >= kSwitchWidth && !collapsed_;
}

void SideBarAnimated::setCollapsed(bool collapsed) {
  // Setting the same value neither animates nor emits.
  if (collapsed == collapsed_) {
    return;
  }
  collapsed_ = collapsed;
  // The animation starts from the current width, so reversing mid-way continues from where the bar
  // is. barWidth already reflects the new collapsed_.
  const int from = width();
  widthAnimation_.stop();
  widthAnimation_.setStartValue(from);
  widthAnimation_.setEndValue(barWidth());
  widthAnimation_.start();
  updateToggle();
  for (auto* e : entries_) e->sync();
  highlight_->update();
  Q_EMIT collapsedChanged(collapsed_);
}

void SideBarAnimated::setSelectedPosition(double position) {
  // selected_ changes at once, so the highlight paints the new item's icon while it slides from
  // its current offset. Position 3 ends at 168.
  selected_ = position;
  const double target = position * (kEntryHeight + kGap);
  highlightAnimation_.stop();
  highlightAnimation_.setStartValue(highlightOffset_);
  highlightAnimation_.setEndValue(target);
  highlightAnimation_.start();
  highlight_->update();
}

void SideBarAnimated::setItems(std::vector<SideBarItem> items) {
  // The count is fixed because the entries and their indexes are created once in the constructor.
  if (items.size() != items_.size()) {
    throw std::invalid_argument("Side bar Items Can't change in number");
  }
  items_ = std::move(items);
  for (auto* e : entries_) e->sync();
  highlight_->update();
}

int SideBarAnimated::listTop() const { return kListTop; }

void SideBarAnimated::finishAnimations() {
  if (widthAnimation_.state() == QAbstractAnimation::Running) {
    // Jumping to the duration ends the animation at its end value; relayout then uses the final
    // geometry.
    widthAnimation_.setCurrentTime(widthAnimation_.duration());
  }
  if (highlightAnimation_.state() == QAbstractAnimation::Running) {
    highlightAnimation_.setCurrentTime(highlightAnimation_.duration());
  }
  relayout();
}

void SideBarAnimated::updateToggle() {
  // The toggle is hidden when the window is narrower than kSwitchWidth. It shows the arrow while
  // collapsed and the dashboard icon while open.
  const bool showToggle = (window() != nullptr ? window()->width() : width()) >= kSwitchWidth;
  toggle_->setVisible(showToggle);
  QPixmap icon = tintedIcon(collapsed_ ? QStringLiteral(":/assets/images/sidebar/arrow_right.svg")
                                       : QStringLiteral(":/assets/images/sidebar/dashboard.svg"),
                            Colors::qcolor(Colors::sidebarIcon), kIconSize, devicePixelRatioF());
  if (collapsed_ && isRightToLeft()) {
    // Right to left the bar opens towards the left: the arrow points there.
    QImage mirrored = icon.toImage().mirrored(true, false);
    icon = QPixmap::fromImage(mirrored);
    // The device pixel ratio is set on the mirrored pixmap again, matching the unmirrored icon.
    icon.setDevicePixelRatio(devicePixelRatioF());
  }
  toggle_->setIcon(QIcon(icon));
  toggle_->setAccessibleName(collapsed_ ? QStringLiteral("Expand sidebar")
                                        : QStringLiteral("Collapse sidebar"));
}

void SideBarAnimated::relayout() {
  QWidget* host = parentWidget();
  const int h = host != nullptr ? host->height() : height();
  // While the width animation runs, its current value is used; otherwise the bar jumps straight to
  // barWidth. The height always follows the host.
  const int w = widthAnimation_.state() == QAbstractAnimation::Running
                    ? widthAnimation_.currentValue().toInt()
                    : barWidth();
  if (host != nullptr) {
    setGeometry(QStyle::visualRect(host->layoutDirection(), host->rect(), QRect(0, 0, w, h)));
  } else {
    resize(w, h);
  }
  const QRect area(0, 0, w, h);
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Rows are 56 apart from 92 down: entry 0 at 92, entry 4 at 316.
    const QRect r(kSideMargin, kListTop + static_cast<int>(i) * (kEntryHeight + kGap), w - 2 * kSideMargin,
                  kEntryHeight);
    entries_[i]->setGeometry(QStyle::visualRect(layoutDirection(), area, r));
  }
  // The highlight uses the entries' x and width at the rounded offset, and is raised above them.
  const QRect hl(kSideMargin, kListTop + qRound(highlightOffset_), w - 2 * kSideMargin, kEntryHeight);
  highlight_->setGeometry(QStyle::visualRect(layoutDirection(), area, hl));
  highlight_->raise();
  // The toggle is centred within the collapsed width, at x 22, so it stays put while the width
  // changes. It sits 20 above the bottom.
  const QRect t((kCollapsedWidth - kToggleSize) / 2, h - kToggleBottom - kToggleSize, kToggleSize,
                kToggleSize);
  toggle_->setGeometry(QStyle::visualRect(layoutDirection(), area, t));
  update();
}

void SideBarAnimated::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), Colors::qcolor(Colors::sidebar));
  const QRect logoRect = QStyle::visualRect(
      layoutDirection(), rect(), QRect((kCollapsedWidth - kLogoSize) / 2, kLogoTop, kLogoSize, kLogoSize));
  const QPixmap logo = svgPixmap(QStringLiteral(":/assets/images/app_logo_big.svg"),
                                 QSize(kLogoSize, kLogoSize), devicePixelRatioF());
  if (!logo.isNull()) p.drawPixmap(logoRect, logo);
  // The name waits until the bar is wider than 145, so it stays hidden during the first part of
  // the opening animation. It starts at (85 + 44) / 2 + 12 = 76.
  if (isExpanded() && width() > kCollapsedWidth + 60) {
    QFont f = font();
    f.setPixelSize(22);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(Colors::qcolor(Colors::white));
    const int left = (kCollapsedWidth + kLogoSize) / 2 + 12;
    const QRect name =
        QStyle::visualRect(layoutDirection(), rect(), QRect(left, kLogoTop, width() - left - 12, kLogoSize));
    p.drawText(name, Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Veltra"));
  }
  // Divider in the gap before the last entry.
  if (entries_.size() >= 5) {
    // 92 + 4 * 56 - 4 = 312: midway between entry 3, which ends at 308, and entry 4, which starts
    // at 316. The half pixel added to y keeps the 1-pixel line sharp.
    const int y = kListTop + 4 * (kEntryHeight + kGap) - kGap / 2;
    p.setPen(QPen(Colors::qcolor(Colors::sidebarDivider), 1));
    p.drawLine(QPointF(20, y + 0.5), QPointF(width() - 20, y + 0.5));
  }
}

void SideBarAnimated::resizeEvent(QResizeEvent* event) { QWidget::resizeEvent(event); }

bool SideBarAnimated::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() &&
      (event->type() == QEvent::Resize || event->type() == QEvent::LayoutDirectionChange)) {
    guardedCall([&] {
      updateToggle();
      relayout();
    });
  }
  // The base result is returned, so the parent still receives its own events.
  return QWidget::eventFilter(watched, event);
}

void SideBarAnimated::changeEvent(QEvent* event) {
  // Covers a change of the bar's own direction, which the parent's filter does not see.
  if (event->type() == QEvent::LayoutDirectionChange) {
    guardedCall([this] {
      updateToggle();
      relayout();
    });
  }
  QWidget::changeEvent(event);
}

}  // namespace veltra
