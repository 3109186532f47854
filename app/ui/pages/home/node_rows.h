#pragma once

// The small parts of the node list and the traffic rows: latency bars, the radio mark, flags,
// the flattened list model of the sections, the row painter, and the traffic display.

#include <QAbstractListModel>
#include <QColor>
#include <QListView>
#include <QPixmap>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bean/traffic.h"
#include "controller/node_controller.h"
#include "ui/widget/tinted_icon.h"

class QLabel;

namespace veltra {

// ---- latency bars -------------------------------------------------------------------------

// 5 for 1..149 ms, 4 to 249, 3 to 349, 2 to 499, 1 from 500 (unreachable too), 0 for 0 or less.
int signalStrength(std::int64_t latencyMs);
// The five bars' colours, left to right.
std::array<QColor, 5> signalBarColors(int strength);

class SignalIndicator : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize kSize{30, 12};
  explicit SignalIndicator(QWidget* parent = nullptr);
  void setLatency(std::int64_t ms);
  std::int64_t latency() const { return latency_; }
  QSize sizeHint() const override { return kSize; }
  // Draws the bars bottom-aligned in the box's rectangle.
  static void paintBars(QPainter& painter, const QRect& box, std::int64_t latencyMs);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::int64_t latency_ = 0;
};

// A ring around a dot: green when on, grey when off.
class RadioIndicator : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSize = 18;
  explicit RadioIndicator(QWidget* parent = nullptr);
  void setOn(bool on);
  bool isOn() const { return on_; }
  QSize sizeHint() const override { return {kSize, kSize}; }
  static void paintRadio(QPainter& painter, const QRect& box, bool on);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool on_ = false;
};

// ---- flags --------------------------------------------------------------------------------

namespace Flags {
// The bundled flag of a country code, or none ("uk" is the flag of GB).
std::optional<QString> resourceFor(const std::optional<std::string>& area);
// The area's flag, or the neutral flag with the code written on it for an unknown code.
// Null for "auto" and an empty or absent area (no flag is shown).
QPixmap pixmap(const std::optional<std::string>& area, QSize size, qreal devicePixelRatio = 1.0);
}  // namespace Flags

// ---- the list -----------------------------------------------------------------------------

// The sections flattened into rows: each header, then the nodes of an expanded section. A
// latency or selection change updates rows in place (a selection only the rows it concerns);
// only a new list resets the model.
class NodeListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,  // "header" or "node"
    DescRole,
    LatencyRole,     // int ms
    BarsRole,        // bool: latency bars are shown (not for a node without id or a negative one)
    SelectedRole,    // bool
    LockedRole,      // bool
    AreaRole,        // text
    ExpandableRole,  // bool (headers)
    ExpandedRole,    // bool (headers)
    SectionRole,     // int
  };

  struct Row {
    int section = 0;
    int node = -1;  // -1: the section's header
  };

  explicit NodeListModel(NodeController* controller, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  const Row* rowAt(int row) const;
  // The node a tap on the row selects: the header's node for a header row.
  VpnNodePtr nodeAt(int row) const;
  const VpnNodeSection* sectionAt(int row) const;
  // The title shown on the row.
  QString titleAt(int row) const;
  bool isSelected(int row) const;

  // Rebuilds from the controller's sections.
  void reload();

 private:
  struct Selection {
    std::optional<std::int64_t> id;
    std::optional<std::string> area;  // upper case
  };

  void onExpandChanged(int section);
  void onSelectionChanged();
  void rememberSelection();
  void rebuildRows();
  void touchAll(const QList<int>& roles);

  QPointer<NodeController> controller_;
  std::vector<Row> rows_;
  // The selection the rows were last told about.
  std::optional<Selection> shownSelection_;
};

// The list of the node rows. A latency, selection or lock change never changes a row's size,
// so it repaints the rows it names instead of laying out every row again, which QListView
// does for any change when its rows differ in height (a header is taller than a node row).
class NodeListView : public QListView {
  Q_OBJECT

 public:
  using QListView::QListView;

 protected:
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;
};

// Paints header and node rows; a press on a header's expand icon flips the section, any other
// press on a row is a tap on it.
class NodeRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int kHeaderHeight = 56;
  static constexpr int kNodeHeight = 48;

  explicit NodeRowDelegate(QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  // Where the expand icon of a header row sits (mirrored for right to left).
  static QRect expandIconRect(const QRect& row, Qt::LayoutDirection direction);

 Q_SIGNALS:
  void rowTapped(int row);
  void expandTapped(int row);
};

// ---- traffic ------------------------------------------------------------------------------

// One decimal with the C locale's point, whatever the interface language, directly followed
// by the unit: "0.0kb/s".
QString formatRate(double value, const QString& unit);

class TrafficDisplay : public QWidget {
  Q_OBJECT

 public:
  explicit TrafficDisplay(QWidget* parent = nullptr);
  void setTraffic(const Traffic& sample);
  QString uploadText() const;
  QString downloadText() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();

  QLabel* upCaption_;
  QLabel* downCaption_;
  QLabel* upRate_;
  QLabel* downRate_;
};

}  // namespace veltra
