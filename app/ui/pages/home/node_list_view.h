#pragma once

// The list view of the node rows.

#include <QListView>

namespace veltra {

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

}  // namespace veltra
