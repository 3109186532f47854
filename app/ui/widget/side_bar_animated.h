#pragma once

// The collapsible dark sidebar: logo, five entries with a sliding highlight, a badge dot, and a
// toggle at the bottom. 85 wide collapsed (icons only), 260 expanded (with labels).

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <vector>

#include "common/event_bus.h"

class QToolButton;

namespace veltra {

struct SideBarItem {
  QString selectedIcon;    // resource path
  QString unselectedIcon;  // resource path
  QString label;
  bool badge = false;
};

class SideBarEntry;
class SideBarHighlight;

class SideBarAnimated : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kExpandedWidth = 260;
  static constexpr int kCollapsedWidth = 85;
  static constexpr int kSwitchWidth = 85;
  static constexpr int kAnimationMs = 200;
  static constexpr int kEntryHeight = 48;
  static constexpr int kGap = 8;

  // Throws std::invalid_argument("Side bar Items Can't be empty") for an empty list.
  SideBarAnimated(std::vector<SideBarItem> items, std::function<void(int)> onTap, double selected,
                  QWidget* parent = nullptr);
  ~SideBarAnimated() override;

  bool isCollapsed() const { return collapsed_; }
  void setCollapsed(bool collapsed);
  // Whether the bar shows its labels (wide enough and not collapsed).
  bool isExpanded() const;

  double selectedPosition() const { return selected_; }
  // Slides the highlight to the entry (rounded down) at 56 per position.
  void setSelectedPosition(double position);
  // New labels and badges (same number of entries).
  void setItems(std::vector<SideBarItem> items);
  const std::vector<SideBarItem>& items() const { return items_; }

  // Offset of the highlight from the top of the list (moves while it slides).
  double highlightOffset() const { return highlightOffset_; }
  int listTop() const;
  // Test hooks: jump running animations to their end.
  void finishAnimations();
  QVariantAnimation& widthAnimation() { return widthAnimation_; }

 Q_SIGNALS:
  void collapsedChanged(bool collapsed);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class SideBarEntry;
  friend class SideBarHighlight;

  void relayout();
  void updateToggle();
  int barWidth() const { return isExpanded() ? kExpandedWidth : kCollapsedWidth; }

  std::vector<SideBarItem> items_;
  std::function<void(int)> onTap_;
  double selected_ = 0;
  double highlightOffset_ = 0;
  bool collapsed_ = true;
  std::vector<SideBarEntry*> entries_;
  SideBarHighlight* highlight_ = nullptr;
  QToolButton* toggle_ = nullptr;
  QVariantAnimation widthAnimation_;
  QVariantAnimation highlightAnimation_;
  EventBus::Subscription menuClose_;
};

}  // namespace veltra
