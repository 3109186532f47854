/*
 * Flattens the node controller's sections into one list of rows. Each section gives a header row,
 * and its nodes follow only while it is expanded. A row holds only a section index and a node
 * index into the controller's current sectionList, so every accessor checks both against that list
 * before use. A node list change resets the whole model. An expand change inserts or removes just
 * that section's rows. A latency change touches every row. A selection change touches only the
 * rows tied to the old or new selection, which is why the last selection shown is remembered.
 */
#include "ui/pages/home/node_list_model.h"

#include "utils/country/country_display.h"
#include "generated/l10n.h"

#include <algorithm>

namespace veltra {

namespace {

QString textOf(const std::optional<std::string>& s) {
  return QString::fromStdString(s.value_or(std::string()));
}

}  // namespace

NodeListModel::NodeListModel(NodeController* controller, QObject* parent)
    : QAbstractListModel(parent), controller_(controller) {
  if (controller_) {
    connect(controller_, &NodeController::nodesChanged, this, &NodeListModel::reload);
    connect(controller_, &NodeController::sectionExpandChanged, this, &NodeListModel::onExpandChanged);
    connect(controller_, &NodeController::latencyChanged, this, [this] { touchAll({LatencyRole}); });
    connect(controller_, &NodeController::selectionChanged, this, &NodeListModel::onSelectionChanged);
  }
  // The selection is recorded before the first selection change, so that change can find the rows
  // it has to clear.
  rememberSelection();
  rebuildRows();
}

void NodeListModel::rememberSelection() {
  const VpnNodePtr selected = controller_ ? controller_->selectNode() : nullptr;
  // The area is stored upper-cased, the form the headers are compared in.
  shownSelection_ =
      selected ? std::optional<Selection>(Selection{selected->id, upperArea(selected->area)}) : std::nullopt;
}

void NodeListModel::onSelectionChanged() {
  // Only the rows that were or become selected: the old and new node's rows and the headers
  // of their areas.
  const std::optional<Selection> before = shownSelection_;
  rememberSelection();
  const std::optional<Selection>& after = shownSelection_;
  if (!controller_) return;
  const auto& sections = controller_->sectionList();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    // Rows whose section index the current list no longer has are skipped.
    if (static_cast<std::size_t>(r.section) >= sections.size()) continue;
    const VpnNodeSection& s = sections[static_cast<std::size_t>(r.section)];
    bool touched = false;
    if (r.node < 0) {
      const std::optional<std::string> area = upperArea(s.header->area);
      // A header is touched when its area matches the old or the new selection. Two selections in
      // the same area touch it once.
      touched = (before && before->area == area) || (after && after->area == area);
    } else if (static_cast<std::size_t>(r.node) < s.nodes.size()) {
      const std::optional<std::int64_t>& id = s.nodes[static_cast<std::size_t>(r.node)]->id;
      // Node rows compare ids, so each of the old and new node's rows is repainted.
      touched = (before && before->id == id) || (after && after->id == id);
    }
    if (touched) {
      const QModelIndex at = index(static_cast<int>(i));
      Q_EMIT dataChanged(at, at, {SelectedRole});
    }
  }
}

void NodeListModel::reload() {
  beginResetModel();
  rememberSelection();
  rebuildRows();
  endResetModel();
}

void NodeListModel::rebuildRows() {
  rows_.clear();
  if (!controller_) return;
  const auto& sections = controller_->sectionList();
  // One row per header plus the nodes of each expanded section: three sections, one of them
  // expanded with four nodes, reserve seven rows.
  std::size_t total = sections.size();
  for (const auto& s : sections) {
    if (s.expand) total += s.nodes.size();
  }
  rows_.reserve(total);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // A node index of -1 marks the header row.
    rows_.push_back({static_cast<int>(i), -1});
    if (sections[i].expand) {
      for (std::size_t j = 0; j < sections[i].nodes.size(); ++j) {
        rows_.push_back({static_cast<int>(i), static_cast<int>(j)});
      }
    }
  }
}

void NodeListModel::onExpandChanged(int section) {
  if (!controller_) return;
  const auto& sections = controller_->sectionList();
  if (section < 0 || static_cast<std::size_t>(section) >= sections.size()) return;
  const auto headerRow = std::find_if(rows_.begin(), rows_.end(),
                                      [&](const Row& r) { return r.section == section && r.node < 0; });
  // If the section has no header row, the rows are out of step with the controller, and a full
  // reset rebuilds them.
  if (headerRow == rows_.end()) return reload();
  const int first = static_cast<int>(headerRow - rows_.begin()) + 1;
  const auto& s = sections[static_cast<std::size_t>(section)];
  int shown = 0;
  // The rows right after the header that share its section are the nodes now shown.
  while (first + shown < static_cast<int>(rows_.size()) &&
         rows_[static_cast<std::size_t>(first + shown)].section == section) {
    ++shown;
  }
  if (s.expand && shown == 0 && !s.nodes.empty()) {
    // A header at row 2 whose section has three nodes inserts rows 3 to 5.
    beginInsertRows({}, first, first + static_cast<int>(s.nodes.size()) - 1);
    std::vector<Row> added;
    for (std::size_t j = 0; j < s.nodes.size(); ++j) added.push_back({section, static_cast<int>(j)});
    rows_.insert(rows_.begin() + first, added.begin(), added.end());
    endInsertRows();
  } else if (!s.expand && shown > 0) {
    beginRemoveRows({}, first, first + shown - 1);
    rows_.erase(rows_.begin() + first, rows_.begin() + first + shown);
    endRemoveRows();
  }
  // The header is repainted in every case, so its arrow follows the expand state even when no rows
  // moved.
  const QModelIndex header = index(first - 1);
  Q_EMIT dataChanged(header, header, {ExpandedRole});
}

void NodeListModel::touchAll(const QList<int>& roles) {
  if (rows_.empty()) return;
  Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), roles);
}

int NodeListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: valid parents have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

const NodeListModel::Row* NodeListModel::rowAt(int row) const {
  if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return nullptr;
  return &rows_[static_cast<std::size_t>(row)];
}

const VpnNodeSection* NodeListModel::sectionAt(int row) const {
  const Row* r = rowAt(row);
  if (r == nullptr || !controller_) return nullptr;
  const auto& sections = controller_->sectionList();
  if (static_cast<std::size_t>(r->section) >= sections.size()) return nullptr;
  return &sections[static_cast<std::size_t>(r->section)];
}

VpnNodePtr NodeListModel::nodeAt(int row) const {
  const Row* r = rowAt(row);
  const VpnNodeSection* s = sectionAt(row);
  if (r == nullptr || s == nullptr) return nullptr;
  // A header row stands for its section's header node.
  if (r->node < 0) return s->header;
  if (static_cast<std::size_t>(r->node) >= s->nodes.size()) return nullptr;
  return s->nodes[static_cast<std::size_t>(r->node)];
}

QString NodeListModel::titleAt(int row) const {
  const Row* r = rowAt(row);
  const VpnNodeSection* s = sectionAt(row);
  if (r == nullptr || s == nullptr) return {};
  // A header shows the section's name, not its node's name.
  if (r->node < 0) return s->name;
  const VpnNodePtr node = nodeAt(row);
  if (!node) return {};
  // A node in the automatic area shows the translated "Auto Select" instead of its own name.
  if (isAutoArea(node->area)) return S::of().autoSelect();
  return textOf(node->name);
}

bool NodeListModel::isSelected(int row) const {
  const Row* r = rowAt(row);
  const VpnNodePtr node = nodeAt(row);
  if (r == nullptr || !node || !controller_ || !controller_->selectNode()) return false;
  const VpnNodePtr& selected = controller_->selectNode();
  // Headers compare the area in the form the grouping uses.
  if (r->node < 0) return upperArea(selected->area) == upperArea(node->area);
  return selected->id == node->id;
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  const int row = index.row();
  const Row* r = rowAt(row);
  const VpnNodeSection* s = sectionAt(row);
  const VpnNodePtr node = nodeAt(row);
  // A row that no longer resolves to a section and node answers every role with an invalid
  // QVariant.
  if (r == nullptr || s == nullptr || !node) return {};
  const bool header = r->node < 0;
  switch (role) {
    case Qt::DisplayRole:
      return titleAt(row);
    case Qt::AccessibleTextRole: {
      QString text = titleAt(row);
      // The description is appended for screen readers only when it is non-empty.
      if (!textOf(node->desc).isEmpty()) text += QStringLiteral(", ") + textOf(node->desc);
      return text;
    }
    case KindRole:
      return header ? QStringLiteral("header") : QStringLiteral("node");
    case DescRole:
      return textOf(node->desc);
    case LatencyRole:
      // A header shows the best ping of its section, and a node shows its own.
      return static_cast<int>(header ? s->bestPing : node->pingValue);
    case BarsRole:
      // Signal bars only for nodes whose id exists and is not negative.
      return node->id.has_value() && *node->id >= 0;
    case SelectedRole:
      return isSelected(row);
    case LockedRole:
      return NodeController::isLocked(*node);
    case AreaRole:
      return textOf(node->area);
    case ExpandableRole:
      // A section can be expanded only when it holds at least two nodes.
      return header && s->nodes.size() >= 2;
    case ExpandedRole:
      return header && s->expand;
    case SectionRole:
      return r->section;
    default:
      return {};
  }
}

}  // namespace veltra
