/*
 * Repaints only the visible rows named by a change whose roles are all latency, selection or lock,
 * since those never change a row's height. Any other change goes to QListView, which would lay out
 * every row again.
 */
#include "ui/pages/home/node_list_view.h"

#include <QRegion>

#include "ui/pages/home/node_list_model.h"

#include <algorithm>

namespace veltra {

void NodeListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                               const QList<int>& roles) {
  static const QList<int> kPaintOnly{NodeListModel::LatencyRole, NodeListModel::SelectedRole,
                                     NodeListModel::LockedRole};
  // An empty role list means any role may have changed, so such a change is never treated as
  // paint-only.
  const bool paintOnly = !roles.isEmpty() && std::all_of(roles.begin(), roles.end(),
                                                         [](int role) { return kPaintOnly.contains(role); });
  if (!paintOnly || !topLeft.isValid() || !bottomRight.isValid()) {
    QListView::dataChanged(topLeft, bottomRight, roles);
    return;
  }
  const QRect shown = viewport()->rect();
  QRegion dirty;
  for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
    const QRect rect = visualRect(model()->index(row, 0));
    if (rect.top() > shown.bottom()) break;  // rows run top to bottom
    if (rect.intersects(shown)) dirty += rect;
  }
  if (!dirty.isEmpty()) viewport()->update(dirty);
}

}  // namespace veltra
