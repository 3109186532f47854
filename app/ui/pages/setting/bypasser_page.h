#pragma once

// Split tunnelling: two mode switches and, for the active mode, the counts of its lists.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include "common/event_bus.h"

namespace veltra {

class PageTitleBar;
class TappableRow;

// An on/off switch drawn as a rounded track with a knob.
class SwitchButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit SwitchButton(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {40, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class BypasserPage : public QWidget {
  Q_OBJECT

 public:
  explicit BypasserPage(QWidget* parent = nullptr);
  ~BypasserPage() override;

  SwitchButton* directSwitch() const { return direct_; }
  SwitchButton* routeSwitch() const { return route_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QWidget* buildItem1Notify();
  QWidget* buildItem2Notify();
  QWidget* buildItemView(const QString& objectName, int slot);
  void rebuild();

  PageTitleBar* titleBar_;
  SwitchButton* direct_ = nullptr;
  SwitchButton* route_ = nullptr;
  QLabel* directTitle_ = nullptr;
  QLabel* directDescription_ = nullptr;
  QLabel* routeTitle_ = nullptr;
  QLabel* routeDescription_ = nullptr;
  // Count rows by slot: 2, 3 (mode 1), 5, 6 (mode 2).
  QWidget* counts_[4] = {nullptr, nullptr, nullptr, nullptr};
  QLabel* countLabels_[4] = {nullptr, nullptr, nullptr, nullptr};
  EventBus::Subscription updates_;
};

}  // namespace veltra
