/*
 * Lists the rule-set table, one row per entry with a badge, a name and a tick box, and keeps the
 * ticks in step with a shared AddRuleController. The table comes from the node controller, or from
 * ConfigTransformerService when none is registered. Rows are rebuilt only when that table changes,
 * while controller changes only re-read the ticks. Tick clicks add or remove the row's rule, and
 * the controller's initData runs on a delayed timer with the route arguments.
 */
#include "ui/pages/setting/add_rule_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "controller/split_list_controllers.h"
#include "generated/l10n.h"
#include "services/config_transformer_service.h"
#include "ui/guarded.h"
#include "ui/pages/setting/page_title_bar.h"
#include "ui/pages/setting/setting_items.h"
#include "ui/pages/setting/setting_timers.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"

namespace veltra {

namespace {

// Gives the string at the key, or an empty string when the key is missing or holds no string.
QString text(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

QPixmap AddRulePage::tagBadge(const QString& name, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // The hue is the name's hash modulo 360, so one name gets the same colour for as long as the
  // process runs.
  const QColor color = QColor::fromHsv(static_cast<int>(qHash(name) % 360), 150, 200);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawEllipse(QRectF(0, 0, size, size));
  QFont font;
  font.setPixelSize(size / 2);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(Colors::qcolor(Colors::white));
  // The first character of the name, upper-cased, at half the badge size; an empty name leaves the
  // circle without a letter.
  painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, name.left(1).toUpper());
  return pixmap;
}

AddRulePage::AddRulePage(QVariantMap routeArguments, QWidget* parent)
    : QWidget(parent), arguments_(std::move(routeArguments)) {
  setObjectName(QStringLiteral("addRulePage"));
  setAccessibleName(QStringLiteral("Rule List"));
  // Shared with the registry, so the page keeps its own even when another page opens one.
  controller_ = ControllerRegistry::open<AddRuleController>();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  titleBar_ = new PageTitleBar([] { return S::of().ruleList(); }, this);
  layout->addWidget(titleBar_);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("ruleScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_ = new QWidget(scroll);
  list_->setObjectName(QStringLiteral("ruleList"));
  auto* column = new QVBoxLayout(list_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addStretch(1);
  scroll->setWidget(list_);
  layout->addWidget(scroll, 1);

  // Controller changes only re-tick the existing rows; the rows themselves stay.
  connect(controller_.get(), &AddRuleController::changed, this, guarded([this] { refreshTicks(); }));
  // The node controller is optional; without one the rows come from ConfigTransformerService and
  // are not rebuilt by node changes.
  if (NodeController* node = registeredController<NodeController>()) {
    connect(node, &NodeController::changed, this, guarded([this] { rebuildRows(); }));
  }
  rebuildRows();
  // initData waits kSettingPageDelay after construction; until then the ticks show whatever the
  // controller already holds.
  delay_ =
      settingPageTimers().createTimer([this] { guardedCall([this] { controller_->initData(arguments_); }); });
  delay_->start(kSettingPageDelay);
}

AddRulePage::~AddRulePage() = default;

QWidget* AddRulePage::buildItemCell(const Json& row, QWidget* parent) {
  auto* cell = new QWidget(parent);
  const QString tag = QString::fromStdString(AddRuleController::tagOf(row));
  // Each row's object name is "rule_" followed by the tag that AddRuleController::tagOf reads from
  // the row.
  cell->setObjectName(QStringLiteral("rule_") + tag);
  auto* line = new QHBoxLayout(cell);
  line->setContentsMargins(16, 8, 16, 8);
  line->setSpacing(10);
  auto* icon = new QLabel(cell);
  icon->setObjectName(QStringLiteral("icon"));
  icon->setFixedSize(24, 24);
  // A badge is drawn only when the row has a non-empty "icon" string, and it is drawn from the
  // name, not from the icon value.
  if (!text(row, "icon").isEmpty()) {
    icon->setPixmap(tagBadge(text(row, "name"), 24));
  }
  auto* name = new QLabel(text(row, "name"), cell);
  name->setObjectName(QStringLiteral("name"));
  name->setTextFormat(Qt::PlainText);
  MyTextStyle::medium(Colors::textDark, DesignScale::font(28)).apply(name);
  auto* tick = new QCheckBox(cell);
  tick->setObjectName(QStringLiteral("tick"));
  tick->setAccessibleName(name->text());
  tick->setStyleSheet(
      QStringLiteral(
          "QCheckBox::indicator { width: 18px; height: 18px; border-radius: 10px; border: 1px solid %1;"
          " background: %2; }"
          "QCheckBox::indicator:checked { background: %3; border: 1px solid %3; }")
          .arg(Colors::css(Colors::buttonGrey), Colors::css(Colors::white), Colors::css(Colors::green)));
  // clicked fires only on user action, so setChecked in refreshTicks never loops back into addRule
  // or remove. The row is captured by value.
  connect(tick, &QCheckBox::clicked, this, guarded([this, row](bool on) {
            if (on) {
              controller_->addRule(row);
            } else {
              controller_->remove(row);
            }
          }));
  // The name stays beside its icon in either direction.
  line->addWidget(icon);
  line->addWidget(name);
  line->addStretch(1);
  line->addWidget(tick);
  return cell;
}

void AddRulePage::rebuildRows() {
  NodeController* node = registeredController<NodeController>();
  Json table = node != nullptr ? node->rawRuleSet() : ConfigTransformerService::rawRuleSet();
  // The node controller notifies often (traffic, status); the rows change only with the table.
  if (!cells_.empty() && table == shownTable_) {
    return;
  }
  shownTable_ = table;
  for (auto& [row, cell] : cells_) {
    delete cell;
  }
  cells_.clear();
  auto* column = static_cast<QVBoxLayout*>(list_->layout());
  int at = 0;
  for (const Json& row : table) {
    QWidget* cell = buildItemCell(row, list_);
    // Rows are inserted in table order before the stretch added in the constructor, which keeps
    // them at the top.
    column->insertWidget(at++, cell);
    cells_.emplace_back(row, cell);
  }
  refreshTicks();
}

void AddRulePage::refreshTicks() {
  for (auto& [row, cell] : cells_) {
    // The tick is found by its object name "tick"; a row without one is skipped.
    if (auto* tick = cell->findChild<QCheckBox*>(QStringLiteral("tick"))) {
      tick->setChecked(controller_->contains(row));
    }
  }
}

}  // namespace veltra
