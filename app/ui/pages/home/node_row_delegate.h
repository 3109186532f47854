#pragma once

// The painter of the node list's rows: a country section's header and a node's row.

#include <QStyledItemDelegate>

namespace veltra {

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

}  // namespace veltra
