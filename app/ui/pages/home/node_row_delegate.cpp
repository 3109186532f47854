/*
 * Paints each row of the node list from the model's roles and turns left-button releases into tap
 * signals. paint resolves the row and node through the model and draws the background and the flag
 * at the leading edge. From the trailing edge inwards it then draws either the expand icon and
 * bars of a header or the radio and bars of a node, then the title, lock and description in the
 * space left. Every box is computed left to right and mirrored through QStyle::visualRect for
 * right-to-left. expandIconRect is shared by painting and hit testing, so the tap target sits
 * where the icon is drawn.
 */
#include "ui/pages/home/node_row_delegate.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/pages/home/flags.h"
#include "ui/pages/home/node_list_model.h"
#include "ui/pages/home/radio_indicator.h"
#include "ui/pages/home/signal_indicator.h"
#include "ui/style/colors.h"
#include "ui/widget/tinted_icon.h"

namespace veltra {

namespace {

const QString kLockIcon = QStringLiteral(":/assets/images/icon_lock.svg");

// One line at the page's leading edge, laid out in the text's own direction: a Latin server
// name cut in a right-to-left page keeps its ellipsis where it was cut.
void drawLine(QPainter& painter, const QRect& rect, Qt::LayoutDirection page, const QString& text) {
  // The painter's direction follows the string itself, so bidi layout and the ellipsis match the
  // text. AlignAbsolute keeps the chosen page edge from being mirrored again by that direction.
  const Qt::LayoutDirection own = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
  const Qt::Alignment edge = page == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
  const Qt::LayoutDirection saved = painter.layoutDirection();
  painter.setLayoutDirection(own);
  painter.drawText(rect, Qt::AlignVCenter | Qt::AlignAbsolute | edge | Qt::TextSingleLine, text);
  // The page direction is put back so later drawing in this row is mirrored as before.
  painter.setLayoutDirection(saved);
}

}  // namespace

NodeRowDelegate::NodeRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QSize NodeRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // Height depends only on the kind role and width is the option's, so headers are 56 px tall and
  // node rows 48 px.
  const bool header = index.data(NodeListModel::KindRole).toString() == QLatin1String("header");
  return {option.rect.width(), header ? kHeaderHeight : kNodeHeight};
}

// Example: a row spanning x 0..399 gives an icon left of 399-16-30-12-20+1 = 322, covering
// 322..341. That leaves a 12 px gap before paint's bars at 354..383. The icon is 20 px tall,
// centred on the row.
QRect NodeRowDelegate::expandIconRect(const QRect& row, Qt::LayoutDirection direction) {
  // Right edge: 16 px margin, 30 px of bars, 12 px gap, then the 20 px icon.
  const QRect ltr(row.right() - 16 - 30 - 12 - 20 + 1, row.center().y() - 10, 20, 20);
  return QStyle::visualRect(direction, row, ltr);
}

void NodeRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  const auto* model = qobject_cast<const NodeListModel*>(index.model());
  // Nothing is drawn for a model of another type, or when the row index or its section no longer
  // resolves to a node.
  if (model == nullptr) return;
  const int row = index.row();
  const NodeListModel::Row* r = model->rowAt(row);
  const VpnNodePtr node = model->nodeAt(row);
  if (r == nullptr || !node) return;
  const bool header = r->node < 0;
  const Qt::LayoutDirection dir = option.direction;
  const QRect rect = option.rect;
  auto visual = [&](const QRect& ltr) { return QStyle::visualRect(dir, rect, ltr); };

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillRect(rect, Colors::qcolor(header ? Colors::white : Colors::pageBackground));
  // The hover colour is laid over the base fill rather than replacing the header or node
  // background choice.
  if (option.state & QStyle::State_MouseOver) painter->fillRect(rect, Colors::qcolor(Colors::rowHover));
  painter->setPen(Colors::qcolor(Colors::lightGrey));
  painter->drawLine(rect.bottomLeft(), rect.bottomRight());

  const bool selected = model->isSelected(row);
  const int indent = header ? 16 : 40;
  int x = rect.left() + indent;
  const QSize flagSize(24, 18);
  // The flag is rendered at the device's pixel ratio. An empty pixmap leaves the slot blank, but
  // the text still starts 36 px after the indent.
  const QPixmap flag = Flags::pixmap(node->area, flagSize, painter->device()->devicePixelRatioF());
  if (!flag.isNull()) {
    painter->drawPixmap(visual(QRect(QPoint(x, rect.center().y() - flagSize.height() / 2), flagSize)), flag);
  }
  x += flagSize.width() + 12;

  // Right side, from the edge inwards.
  int right = rect.right() - 16;
  QRect barsBox;
  QRect radioBox;
  if (header) {
    barsBox = QRect(right - 30 + 1, rect.center().y() - 6, 30, 12);
    right = barsBox.left() - 12;
    if (index.data(NodeListModel::ExpandableRole).toBool()) {
      // Computed unmirrored here because visual mirrors it below. editorEvent asks for the
      // mirrored rect directly since it tests a point in view coordinates.
      const QRect icon = expandIconRect(rect, Qt::LeftToRight);
      const QString res = index.data(NodeListModel::ExpandedRole).toBool()
                              ? QStringLiteral(":/assets/images/icon_expand_yes.svg")
                              : QStringLiteral(":/assets/images/icon_expand_no.svg");
      const QPixmap pm = svgPixmap(res, icon.size(), painter->device()->devicePixelRatioF());
      painter->drawPixmap(visual(icon), pm);
      // With an icon, the text stops 8 px before the icon instead of 12 px before the bars.
      right = icon.left() - 8;
    }
  } else {
    // The radio sits at the trailing edge and the bars 12 px inside it, so node bars sit further
    // in than header bars.
    radioBox = QRect(right - RadioIndicator::kSize + 1, rect.center().y() - RadioIndicator::kSize / 2,
                     RadioIndicator::kSize, RadioIndicator::kSize);
    barsBox = QRect(radioBox.left() - 12 - 30, rect.center().y() - 6, 30, 12);
    right = barsBox.left() - 12;
    RadioIndicator::paintRadio(*painter, visual(radioBox), selected);
  }
  // The bars box is laid out even when hidden, so the text never runs into the space the bars
  // would take.
  if (index.data(NodeListModel::BarsRole).toBool()) {
    SignalIndicator::paintBars(*painter, visual(barsBox), index.data(NodeListModel::LatencyRole).toInt());
  }

  // Title (and lock), then the description.
  const QString title = model->titleAt(row);
  const QString desc = index.data(NodeListModel::DescRole).toString();
  const bool locked = index.data(NodeListModel::LockedRole).toBool();
  const int lockSize = 14;
  // Title width less the lock icon and its 6 px gap when locked, clamped at 0 for rows too narrow
  // to hold text.
  const int textWidth = qMax(0, right - x - (locked ? lockSize + 6 : 0));
  QColor titleColor = Colors::qcolor(header && selected ? Colors::green : Colors::textDark);
  QFont titleFont = option.font;
  titleFont.setPixelSize(header ? 15 : 14);
  titleFont.setWeight(header ? QFont::Medium : QFont::Normal);
  QFont descFont = option.font;
  descFont.setPixelSize(12);
  const QFontMetrics tm(titleFont);
  const QFontMetrics dm(descFont);
  // Title and optional description form one block centred on the row. For example, an 18 px title
  // and a 15 px description give 18+15+2 = 35 px, starting 17 px above the centre.
  const int block = tm.height() + (desc.isEmpty() ? 0 : dm.height() + 2);
  int y = rect.center().y() - block / 2;
  const QString shownTitle = tm.elidedText(title, Qt::ElideRight, textWidth);
  painter->setFont(titleFont);
  painter->setPen(titleColor);
  const QRect titleRect(x, y, textWidth, tm.height());
  drawLine(*painter, visual(titleRect), dir, shownTitle);
  if (locked) {
    // The lock follows the width actually drawn, capped at textWidth, so it hugs a short title and
    // sits at the cut for a long one.
    const int used = qMin(textWidth, tm.horizontalAdvance(shownTitle));
    const QRect lock(x + used + 6, y + (tm.height() - lockSize) / 2, lockSize, lockSize);
    painter->drawPixmap(visual(lock),
                        svgPixmap(kLockIcon, lock.size(), painter->device()->devicePixelRatioF()));
  }
  if (!desc.isEmpty()) {
    QColor descColor = header ? titleColor : Colors::qcolor(Colors::textGrey);
    // A header's description reuses the title colour, green when selected, at 60 percent opacity.
    if (header) descColor.setAlphaF(0.6);
    painter->setFont(descFont);
    painter->setPen(descColor);
    // The description line has no lock, so it gets the full width up to the right-side items.
    const QRect descRect(x, y + tm.height() + 2, qMax(0, right - x), dm.height());
    drawLine(*painter, visual(descRect), dir, dm.elidedText(desc, Qt::ElideRight, descRect.width()));
  }
  painter->restore();
}

bool NodeRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
  // Only releases are handled here; presses, moves and other events keep the base behaviour.
  if (event->type() != QEvent::MouseButtonRelease) {
    return QStyledItemDelegate::editorEvent(event, model, option, index);
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  const bool header = index.data(NodeListModel::KindRole).toString() == QLatin1String("header");
  // The expand hit area is the icon grown by 8 px on each side, taken in the row's real direction
  // so it matches the mirrored drawing.
  if (header && index.data(NodeListModel::ExpandableRole).toBool() &&
      expandIconRect(option.rect, option.direction)
          .adjusted(-8, -8, 8, 8)
          .contains(mouse->position().toPoint())) {
    Q_EMIT expandTapped(index.row());
    return true;
  }
  // Any other left release is a tap, including one on a header outside its expand icon; returning
  // true stops further handling.
  Q_EMIT rowTapped(index.row());
  return true;
}

}  // namespace veltra
