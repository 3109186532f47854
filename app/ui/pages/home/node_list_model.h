#pragma once

// The node list's model: the controller's sections flattened into rows.

#include <QAbstractListModel>
#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/node_controller.h"

namespace veltra {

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

}  // namespace veltra
