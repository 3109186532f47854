/*
 * Builds the home page's node list and its parts: latency bars and a radio dot that both widgets
 * and the row delegate paint, cached flag pixmaps, the list model, its view and delegate, and the
 * traffic rate display. The model keeps only section and node indexes in rows_. It answers each
 * role by looking the section and node up again in the controller, so it must be told of every
 * change to them. Controller signals drive it: a new list resets it, an expand change inserts or
 * removes one section's rows, and latency or selection changes emit dataChanged. The view turns
 * these into repaints of visible rows, which the delegate paints from the roles.
 */
#include "ui/pages/home/node_rows.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QVBoxLayout>

#include "controller/country_display.h"
#include "generated/l10n.h"
#include "ui/style/colors.h"
#include "ui/style/my_text_style.h"

#include <algorithm>

namespace veltra {

namespace {

// A missing, empty or auto area has no flag; pixmap returns an empty pixmap for these before any
// lookup or cache access.
bool noFlag(const std::optional<std::string>& area) { return !area || area->empty() || isAutoArea(area); }

// An absent string becomes an empty QString.
QString textOf(const std::optional<std::string>& s) {
  return QString::fromStdString(s.value_or(std::string()));
}

const QString kLockIcon = QStringLiteral(":/assets/images/icon_lock.svg");

// One line at the page's leading edge, laid out in the text's own direction: a Latin server
// name cut in a right-to-left page keeps its ellipsis where it was cut.
void drawLine(QPainter& painter, const QRect& rect, Qt::LayoutDirection page, const QString& text) {
  // The text's own direction drives layout and elision, while AlignAbsolute stops that direction
  // from flipping the page edge chosen here.
  const Qt::LayoutDirection own = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
  const Qt::Alignment edge = page == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
  const Qt::LayoutDirection saved = painter.layoutDirection();
  painter.setLayoutDirection(own);
  painter.drawText(rect, Qt::AlignVCenter | Qt::AlignAbsolute | edge | Qt::TextSingleLine, text);
  painter.setLayoutDirection(saved);
}

}  // namespace

// ---- latency bars -------------------------------------------------------------------------

int signalStrength(std::int64_t ms) {
  // Maps a latency to 0..5 bars, where zero or negative means no usable value. For example, 120 ms
  // gives 5, 300 ms gives 3 and anything from 500 ms up gives 1.
  if (ms <= 0) return 0;
  if (ms < 150) return 5;
  if (ms < 250) return 4;
  if (ms < 350) return 3;
  if (ms < 500) return 2;
  return 1;
}

// At strength 2 and above, the first strength bars are green and the rest faint black. At 1, the
// first bar is half-transparent red and the others faint black; at 0, it is red with four half
// orange. For example, strength 3 gives green, green, green, faint, faint.
std::array<QColor, 5> signalBarColors(int strength) {
  std::array<QColor, 5> colors;
  for (int k = 1; k <= 5; ++k) {
    QColor c;
    if (strength >= 2 && k <= strength) {
      c = Colors::qcolor(Colors::green);
    } else if (k == 1) {
      c = Colors::qcolor(Colors::red);
      c.setAlphaF(0.5);
    } else if (strength == 0) {
      c = Colors::qcolor(Colors::orange);
      c.setAlphaF(0.5);
    } else {
      c = Colors::qcolor(Colors::black);
      c.setAlphaF(0.2);
    }
    colors[static_cast<std::size_t>(k - 1)] = c;
  }
  return colors;
}

SignalIndicator::SignalIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("signalIndicator"));
  setFixedSize(kSize);
}

void SignalIndicator::setLatency(std::int64_t ms) {
  // An unchanged latency skips both the accessible-name update and the repaint.
  if (ms == latency_) return;
  latency_ = ms;
  setAccessibleName(QStringLiteral("%1 ms").arg(ms));
  update();
}

void SignalIndicator::paintBars(QPainter& painter, const QRect& box, std::int64_t latencyMs) {
  const auto colors = signalBarColors(signalStrength(latencyMs));
  // Five bars, 2 px wide at a 3 px pitch and 4 to 12 px tall, stand on the box's bottom edge.
  // Together they span 4*3+2 = 14 px from its left.
  static constexpr int kHeights[5] = {4, 6, 8, 10, 12};
  for (int k = 0; k < 5; ++k) {
    const QRect bar(box.left() + k * 3, box.bottom() + 1 - kHeights[k], 2, kHeights[k]);
    painter.fillRect(bar, colors[static_cast<std::size_t>(k)]);
  }
}

void SignalIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintBars(p, QRect(QPoint(0, 0), kSize), latency_);
}

RadioIndicator::RadioIndicator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("radioIndicator"));
  setFixedSize(kSize, kSize);
}

void RadioIndicator::setOn(bool on) {
  if (on == on_) return;
  on_ = on;
  update();
}

void RadioIndicator::paintRadio(QPainter& painter, const QRect& box, bool on) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor color = on ? Colors::qcolor(Colors::green) : Colors::qcolor(Colors::buttonGrey);
  // The ring is inset 1.5 px so the 1.5 px pen stays inside the box. The inner dot loses 28
  // percent of the ring's width on each side, leaving 44 percent.
  const QRectF ring = QRectF(box).adjusted(1.5, 1.5, -1.5, -1.5);
  painter.setPen(QPen(color, 1.5));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(ring);
  const qreal inset = ring.width() * 0.28;
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawEllipse(ring.adjusted(inset, inset, -inset, -inset));
  painter.restore();
}

void RadioIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintRadio(p, rect(), on_);
}

// ---- flags --------------------------------------------------------------------------------

std::optional<QString> Flags::resourceFor(const std::optional<std::string>& area) {
  const CountryRecord* record = lookupCountry(area);
  if (record == nullptr) return std::nullopt;
  // Flag files are named after the country record's code in lower case.
  const QString path =
      QStringLiteral(":/assets/flags/%1.svg")
          .arg(QString::fromLatin1(record->code.data(), static_cast<qsizetype>(record->code.size()))
                   .toLower());
  // A country with no flag file gives no resource, and pixmap then draws the lettered fallback.
  if (!QFile::exists(path)) return std::nullopt;
  return path;
}

QPixmap Flags::pixmap(const std::optional<std::string>& area, QSize size, qreal dpr) {
  if (noFlag(area)) return {};
  // The first three letters of the upper-cased area are both the cache key's code and the text
  // drawn on the fallback, so areas sharing those letters share a cached pixmap.
  const QString code = textOf(upperArea(area)).left(3);
  const QString key =
      QStringLiteral("flag:%1:%2x%3@%4").arg(code).arg(size.width()).arg(size.height()).arg(dpr);
  QPixmap cached;
  // A cache hit returns before any SVG is rendered.
  if (QPixmapCache::find(key, &cached)) return cached;
  QPixmap result;
  if (const auto resource = resourceFor(area)) {
    result = svgPixmap(*resource, size, dpr);
    if (!result.isNull()) {
      // A faint frame, so that white flags (Japan's) keep their edge on a white row.
      QPainter p(&result);
      // A zero-width pen is cosmetic, so the frame is one device pixel at any pixel ratio; the
      // half-pixel rectangle keeps it on the pixmap's edge.
      p.setPen(QPen(Colors::qcolor(Colors::flagFrame), 0));
      p.drawRect(QRectF(0.5, 0.5, size.width() - 1.0, size.height() - 1.0));
    }
  }
  // The fallback is the neutral flag, or a grey fill if that fails too, with the area code drawn
  // over it.
  if (result.isNull()) {
    result = svgPixmap(QStringLiteral(":/assets/images/flag_neutral.svg"), size, dpr);
    if (result.isNull()) {
      // Sized in device pixels and tagged with the ratio, so it lays out at the requested logical
      // size.
      result = QPixmap(size * dpr);
      result.setDevicePixelRatio(dpr);
      result.fill(Colors::qcolor(Colors::lightGrey));
    }
    QPainter p(&result);
    QFont f = p.font();
    // Letters are half the flag's height but never below 8 px; an 18 px flag gets 9 px letters.
    f.setPixelSize(qMax(8, size.height() / 2));
    f.setBold(true);
    p.setFont(f);
    p.setPen(Colors::qcolor(Colors::textGrey));
    p.drawText(QRectF(QPointF(0, 0), QSizeF(size)), Qt::AlignCenter, code);
  }
  // Fallbacks are cached as well, so a missing flag is not re-rendered on each paint until the
  // cache evicts it.
  QPixmapCache::insert(key, result);
  return result;
}

// ---- the list -----------------------------------------------------------------------------

NodeListModel::NodeListModel(NodeController* controller, QObject* parent)
    : QAbstractListModel(parent), controller_(controller) {
  // Without a controller no signals are connected, so the model stays empty.
  if (controller_) {
    connect(controller_, &NodeController::nodesChanged, this, &NodeListModel::reload);
    connect(controller_, &NodeController::sectionExpandChanged, this, &NodeListModel::onExpandChanged);
    // A latency change marks every row for LatencyRole only, which the view repaints without a new
    // layout.
    connect(controller_, &NodeController::latencyChanged, this, [this] { touchAll({LatencyRole}); });
    connect(controller_, &NodeController::selectionChanged, this, &NodeListModel::onSelectionChanged);
  }
  // The selection is remembered before the rows exist, so the first onSelectionChanged has a
  // baseline to compare against.
  rememberSelection();
  rebuildRows();
}

void NodeListModel::rememberSelection() {
  const VpnNodePtr selected = controller_ ? controller_->selectNode() : nullptr;
  // Stores the selected node's id and upper-cased area, or nothing when no node is selected.
  shownSelection_ =
      selected ? std::optional<Selection>(Selection{selected->id, upperArea(selected->area)}) : std::nullopt;
}

void NodeListModel::onSelectionChanged() {
  // Only the rows that were or become selected: the old and new node's rows and the headers
  // of their areas.
  const std::optional<Selection> before = shownSelection_;
  // The old selection is copied first, since rememberSelection overwrites shownSelection_.
  rememberSelection();
  const std::optional<Selection>& after = shownSelection_;
  if (!controller_) return;
  const auto& sections = controller_->sectionList();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& r = rows_[i];
    // Rows pointing past the controller's current sections are skipped instead of indexed.
    if (static_cast<std::size_t>(r.section) >= sections.size()) continue;
    const VpnNodeSection& s = sections[static_cast<std::size_t>(r.section)];
    bool touched = false;
    if (r.node < 0) {
      const std::optional<std::string> area = upperArea(s.header->area);
      // A header is touched when the old or new selection lies in its area, so its green title can
      // turn on or off.
      touched = (before && before->area == area) || (after && after->area == area);
    } else if (static_cast<std::size_t>(r.node) < s.nodes.size()) {
      const std::optional<std::int64_t>& id = s.nodes[static_cast<std::size_t>(r.node)]->id;
      // A node row is touched when its id was or is the selected id. Moving the selection between
      // two expanded sections touches both node rows and both headers.
      touched = (before && before->id == id) || (after && after->id == id);
    }
    if (touched) {
      const QModelIndex at = index(static_cast<int>(i));
      // One signal per touched row, each for SelectedRole only, so the view repaints just those
      // rows.
      Q_EMIT dataChanged(at, at, {SelectedRole});
    }
  }
}

void NodeListModel::reload() {
  // The selection is refreshed inside the reset, so views never read new rows against the old
  // selection.
  beginResetModel();
  rememberSelection();
  rebuildRows();
  endResetModel();
}

void NodeListModel::rebuildRows() {
  rows_.clear();
  if (!controller_) return;
  const auto& sections = controller_->sectionList();
  // Counts one row per header plus each expanded section's nodes, so the vector is allocated once.
  std::size_t total = sections.size();
  for (const auto& s : sections) {
    if (s.expand) total += s.nodes.size();
  }
  rows_.reserve(total);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Sections of 3 expanded and 5 collapsed nodes give (0,-1), (0,0), (0,1), (0,2), (1,-1).
    rows_.push_back({static_cast<int>(i), -1});
    if (sections[i].expand) {
      for (std::size_t j = 0; j < sections[i].nodes.size(); ++j) {
        rows_.push_back({static_cast<int>(i), static_cast<int>(j)});
      }
    }
  }
}

// Changes only the named section's rows. It finds the header row, counts the node rows directly
// after it, then inserts all nodes if the section is now expanded and none are shown. It removes
// the shown rows if the section is now collapsed.
void NodeListModel::onExpandChanged(int section) {
  if (!controller_) return;
  const auto& sections = controller_->sectionList();
  // An out-of-range section index is ignored.
  if (section < 0 || static_cast<std::size_t>(section) >= sections.size()) return;
  const auto headerRow = std::find_if(rows_.begin(), rows_.end(),
                                      [&](const Row& r) { return r.section == section && r.node < 0; });
  // No header for the section means rows_ no longer matches the controller, so everything is
  // rebuilt.
  if (headerRow == rows_.end()) return reload();
  const int first = static_cast<int>(headerRow - rows_.begin()) + 1;
  const auto& s = sections[static_cast<std::size_t>(section)];
  int shown = 0;
  // Rows of a section are contiguous after its header, so counting stops at the first row of
  // another section.
  while (first + shown < static_cast<int>(rows_.size()) &&
         rows_[static_cast<std::size_t>(first + shown)].section == section) {
    ++shown;
  }
  // For example, a header at row 4 of a 3-node section that expands inserts rows 5..7. An expanded
  // section with no nodes inserts nothing.
  if (s.expand && shown == 0 && !s.nodes.empty()) {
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
  // The header is notified in every case so its expand icon is redrawn.
  const QModelIndex header = index(first - 1);
  Q_EMIT dataChanged(header, header, {ExpandedRole});
}

void NodeListModel::touchAll(const QList<int>& roles) {
  // With no rows there is no valid range, so nothing is emitted.
  if (rows_.empty()) return;
  Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), roles);
}

int NodeListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent has no children.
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
  // A header row resolves to the section's header node, which supplies its flag, description and
  // lock.
  if (r->node < 0) return s->header;
  // A node index past the section's nodes gives no node, and data then returns nothing.
  if (static_cast<std::size_t>(r->node) >= s->nodes.size()) return nullptr;
  return s->nodes[static_cast<std::size_t>(r->node)];
}

QString NodeListModel::titleAt(int row) const {
  const Row* r = rowAt(row);
  const VpnNodeSection* s = sectionAt(row);
  if (r == nullptr || s == nullptr) return {};
  // Headers show the section name. Nodes in the auto area show the localised auto-select label
  // instead of their own name.
  if (r->node < 0) return s->name;
  const VpnNodePtr node = nodeAt(row);
  if (!node) return {};
  if (isAutoArea(node->area)) return S::of().autoSelect();
  return textOf(node->name);
}

bool NodeListModel::isSelected(int row) const {
  const Row* r = rowAt(row);
  const VpnNodePtr node = nodeAt(row);
  if (r == nullptr || !node || !controller_ || !controller_->selectNode()) return false;
  // No selection means no row is selected.
  const VpnNodePtr& selected = controller_->selectNode();
  // Headers compare the area in the form the grouping uses.
  if (r->node < 0) return upperArea(selected->area) == upperArea(node->area);
  // Node rows match on id alone.
  return selected->id == node->id;
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  const int row = index.row();
  const Row* r = rowAt(row);
  const VpnNodeSection* s = sectionAt(row);
  const VpnNodePtr node = nodeAt(row);
  // An unresolved row answers every role with an invalid QVariant.
  if (r == nullptr || s == nullptr || !node) return {};
  const bool header = r->node < 0;
  switch (role) {
    case Qt::DisplayRole:
      return titleAt(row);
    case Qt::AccessibleTextRole: {
      QString text = titleAt(row);
      // Screen readers get the title, then the description after a comma when there is one.
      if (!textOf(node->desc).isEmpty()) text += QStringLiteral(", ") + textOf(node->desc);
      return text;
    }
    case KindRole:
      return header ? QStringLiteral("header") : QStringLiteral("node");
    case DescRole:
      return textOf(node->desc);
    case LatencyRole:
      // A header reports its section's best ping, a node its own ping, narrowed to int.
      return static_cast<int>(header ? s->bestPing : node->pingValue);
    case BarsRole:
      // Rows whose node has no id, or a negative one, report no bars.
      return node->id.has_value() && *node->id >= 0;
    case SelectedRole:
      return isSelected(row);
    case LockedRole:
      return NodeController::isLocked(*node);
    case AreaRole:
      return textOf(node->area);
    case ExpandableRole:
      // Only headers of sections with at least two nodes can expand.
      return header && s->nodes.size() >= 2;
    case ExpandedRole:
      return header && s->expand;
    case SectionRole:
      return r->section;
    default:
      return {};
  }
}

void NodeListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                               const QList<int>& roles) {
  static const QList<int> kPaintOnly{NodeListModel::LatencyRole, NodeListModel::SelectedRole,
                                     NodeListModel::LockedRole};
  // No roles means any role may have changed, which must go through QListView's full handling.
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
    // Rows are laid out top to bottom, so once one starts below the viewport no later row can be
    // visible.
    if (rect.top() > shown.bottom()) break;  // rows run top to bottom
    // Only rows on screen are added; those scrolled above are skipped without repainting.
    if (rect.intersects(shown)) dirty += rect;
  }
  if (!dirty.isEmpty()) viewport()->update(dirty);
}

NodeRowDelegate::NodeRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QSize NodeRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const bool header = index.data(NodeListModel::KindRole).toString() == QLatin1String("header");
  // Sizes come only from the kind role, so rows keep their height while latency or selection
  // changes.
  return {option.rect.width(), header ? kHeaderHeight : kNodeHeight};
}

// For a row at x 0..399 the icon starts at 322 and ends at 341, 12 px before the bars that start
// at 354.
QRect NodeRowDelegate::expandIconRect(const QRect& row, Qt::LayoutDirection direction) {
  // Right edge: 16 px margin, 30 px of bars, 12 px gap, then the 20 px icon.
  const QRect ltr(row.right() - 16 - 30 - 12 - 20 + 1, row.center().y() - 10, 20, 20);
  return QStyle::visualRect(direction, row, ltr);
}

void NodeRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  const auto* model = qobject_cast<const NodeListModel*>(index.model());
  if (model == nullptr) return;
  const int row = index.row();
  const NodeListModel::Row* r = model->rowAt(row);
  const VpnNodePtr node = model->nodeAt(row);
  // Drawing stops early for rows that no longer resolve to a node.
  if (r == nullptr || !node) return;
  const bool header = r->node < 0;
  const Qt::LayoutDirection dir = option.direction;
  const QRect rect = option.rect;
  auto visual = [&](const QRect& ltr) { return QStyle::visualRect(dir, rect, ltr); };

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillRect(rect, Colors::qcolor(header ? Colors::white : Colors::pageBackground));
  if (option.state & QStyle::State_MouseOver) painter->fillRect(rect, Colors::qcolor(Colors::rowHover));
  painter->setPen(Colors::qcolor(Colors::lightGrey));
  painter->drawLine(rect.bottomLeft(), rect.bottomRight());

  const bool selected = model->isSelected(row);
  const int indent = header ? 16 : 40;
  int x = rect.left() + indent;
  const QSize flagSize(24, 18);
  const QPixmap flag = Flags::pixmap(node->area, flagSize, painter->device()->devicePixelRatioF());
  if (!flag.isNull()) {
    painter->drawPixmap(visual(QRect(QPoint(x, rect.center().y() - flagSize.height() / 2), flagSize)), flag);
  }
  // Text starts after the 24 px flag and a 12 px gap, whether or not a flag was drawn.
  x += flagSize.width() + 12;

  // Right side, from the edge inwards.
  int right = rect.right() - 16;
  QRect barsBox;
  QRect radioBox;
  if (header) {
    barsBox = QRect(right - 30 + 1, rect.center().y() - 6, 30, 12);
    right = barsBox.left() - 12;
    if (index.data(NodeListModel::ExpandableRole).toBool()) {
      // Unmirrored here because visual mirrors it when drawing.
      const QRect icon = expandIconRect(rect, Qt::LeftToRight);
      const QString res = index.data(NodeListModel::ExpandedRole).toBool()
                              ? QStringLiteral(":/assets/images/icon_expand_yes.svg")
                              : QStringLiteral(":/assets/images/icon_expand_no.svg");
      const QPixmap pm = svgPixmap(res, icon.size(), painter->device()->devicePixelRatioF());
      painter->drawPixmap(visual(icon), pm);
      right = icon.left() - 8;
    }
  } else {
    radioBox = QRect(right - RadioIndicator::kSize + 1, rect.center().y() - RadioIndicator::kSize / 2,
                     RadioIndicator::kSize, RadioIndicator::kSize);
    barsBox = QRect(radioBox.left() - 12 - 30, rect.center().y() - 6, 30, 12);
    right = barsBox.left() - 12;
    RadioIndicator::paintRadio(*painter, visual(radioBox), selected);
  }
  if (index.data(NodeListModel::BarsRole).toBool()) {
    SignalIndicator::paintBars(*painter, visual(barsBox), index.data(NodeListModel::LatencyRole).toInt());
  }

  // Title (and lock), then the description.
  const QString title = model->titleAt(row);
  const QString desc = index.data(NodeListModel::DescRole).toString();
  const bool locked = index.data(NodeListModel::LockedRole).toBool();
  const int lockSize = 14;
  // The lock and its gap are taken from the title's width only when the row is locked.
  const int textWidth = qMax(0, right - x - (locked ? lockSize + 6 : 0));
  QColor titleColor = Colors::qcolor(header && selected ? Colors::green : Colors::textDark);
  QFont titleFont = option.font;
  titleFont.setPixelSize(header ? 15 : 14);
  titleFont.setWeight(header ? QFont::Medium : QFont::Normal);
  QFont descFont = option.font;
  descFont.setPixelSize(12);
  const QFontMetrics tm(titleFont);
  const QFontMetrics dm(descFont);
  const int block = tm.height() + (desc.isEmpty() ? 0 : dm.height() + 2);
  // Centres the title and description together; a lone title is centred by itself.
  int y = rect.center().y() - block / 2;
  const QString shownTitle = tm.elidedText(title, Qt::ElideRight, textWidth);
  painter->setFont(titleFont);
  painter->setPen(titleColor);
  const QRect titleRect(x, y, textWidth, tm.height());
  drawLine(*painter, visual(titleRect), dir, shownTitle);
  if (locked) {
    const int used = qMin(textWidth, tm.horizontalAdvance(shownTitle));
    // In right-to-left the mirrored lock lands just left of the title's drawn end.
    const QRect lock(x + used + 6, y + (tm.height() - lockSize) / 2, lockSize, lockSize);
    painter->drawPixmap(visual(lock),
                        svgPixmap(kLockIcon, lock.size(), painter->device()->devicePixelRatioF()));
  }
  if (!desc.isEmpty()) {
    QColor descColor = header ? titleColor : Colors::qcolor(Colors::textGrey);
    if (header) descColor.setAlphaF(0.6);
    painter->setFont(descFont);
    painter->setPen(descColor);
    // The description is not shortened for the lock, which only sits on the title line.
    const QRect descRect(x, y + tm.height() + 2, qMax(0, right - x), dm.height());
    drawLine(*painter, visual(descRect), dir, dm.elidedText(desc, Qt::ElideRight, descRect.width()));
  }
  painter->restore();
}

bool NodeRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (event->type() != QEvent::MouseButtonRelease) {
    // Events other than releases go to the base delegate.
    return QStyledItemDelegate::editorEvent(event, model, option, index);
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  // Non-left releases are declined and left to the view.
  if (mouse->button() != Qt::LeftButton) return false;
  const bool header = index.data(NodeListModel::KindRole).toString() == QLatin1String("header");
  // Only expandable headers have an icon to hit; the area is padded 8 px on every side.
  if (header && index.data(NodeListModel::ExpandableRole).toBool() &&
      expandIconRect(option.rect, option.direction)
          .adjusted(-8, -8, 8, 8)
          .contains(mouse->position().toPoint())) {
    Q_EMIT expandTapped(index.row());
    return true;
  }
  // Every other left release on a row selects it through rowTapped.
  Q_EMIT rowTapped(index.row());
  return true;
}

// ---- traffic ------------------------------------------------------------------------------

QString formatRate(double value, const QString& unit) { return QString::number(value, 'f', 1) + unit; }

// Two right-aligned lines, upload above download, each made of a stretch, a 14 px icon, a caption
// and a rate label.
TrafficDisplay::TrafficDisplay(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("trafficDisplay"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto makeRow = [&](const QString& icon, QLabel*& caption, QLabel*& rate, const QString& name) {
    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    row->addStretch(1);
    auto* image = new QLabel(this);
    image->setPixmap(svgPixmap(icon, QSize(14, 14), devicePixelRatioF()));
    image->setFixedSize(14, 14);
    caption = new QLabel(this);
    rate = new QLabel(this);
    rate->setObjectName(name);
    MyTextStyle::regular(Colors::textGrey, 12).apply(caption);
    MyTextStyle::medium(Colors::textDark, 13).apply(rate);
    // The minimum width fits "000.0mb/s", so the row does not shift as the number of digits
    // changes.
    rate->setMinimumWidth(rate->fontMetrics().horizontalAdvance(QStringLiteral("000.0mb/s")));
    rate->setAlignment(Qt::AlignVCenter | Qt::AlignTrailing);
    row->addWidget(image);
    row->addWidget(caption);
    row->addWidget(rate);
    column->addLayout(row);
  };
  makeRow(QStringLiteral(":/assets/images/icon_limit_up@2x.svg"), upCaption_, upRate_,
          QStringLiteral("uploadRate"));
  makeRow(QStringLiteral(":/assets/images/icon_limit_down@2x.svg"), downCaption_, downRate_,
          QStringLiteral("downloadRate"));
  // Captions are set before the first sample because setTraffic builds accessible names from their
  // text.
  retranslate();
  setTraffic(Traffic::zero());
}

void TrafficDisplay::setTraffic(const Traffic& sample) {
  upRate_->setText(formatRate(sample.upload, sample.uploadUnit));
  downRate_->setText(formatRate(sample.download, sample.downloadUnit));
  // Accessible names join caption and rate and are rebuilt only on each new sample.
  upRate_->setAccessibleName(upCaption_->text() + QLatin1Char(' ') + upRate_->text());
  downRate_->setAccessibleName(downCaption_->text() + QLatin1Char(' ') + downRate_->text());
}

QString TrafficDisplay::uploadText() const { return upRate_->text(); }
QString TrafficDisplay::downloadText() const { return downRate_->text(); }

void TrafficDisplay::retranslate() {
  upCaption_->setText(S::of().upload());
  downCaption_->setText(S::of().download());
}

void TrafficDisplay::changeEvent(QEvent* event) {
  // A language change relabels the captions, and the base handler still runs.
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

}  // namespace veltra
