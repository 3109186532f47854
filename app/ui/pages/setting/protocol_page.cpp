/*
 * Shows the protocol choices (automatic, UDP and TCP) as ChoiceRows and keeps the mark on the one
 * stored in the node controller. buildEntries describes each choice as a JSON object with a
 * numeric type and translated texts. fill creates one row per entry once the delay timer fires,
 * and a tap stores that same entry. Texts refresh on language changes and marks on controller
 * changes, and both refreshes touch only rows that already exist.
 */
#include "ui/pages/setting/protocol_page.h"

#include <QEvent>
#include <QVBoxLayout>

#include "common/global_data.h"
#include "controller/controller_registry.h"
#include "controller/node_controller.h"
#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/pages/setting/choice_row.h"
#include "ui/pages/setting/page_title_bar.h"
#include "ui/pages/setting/setting_items.h"
#include "ui/pages/setting/setting_timers.h"

namespace veltra {

namespace {

// QString::toStdString yields UTF-8, which is what the JSON values hold.
std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

// refreshMarks compares against the types 0, 1 and 2, and the row names are built from them. The
// UDP and TCP titles are not translated.
std::vector<Json> ProtocolPage::buildEntries() {
  const S s = S::of();
  return {
      Json{{"type", 0},
           {"title", utf8(s.auto_())},
           {"desc", utf8(s.veltraWillSelectProtocolThatIsMostAppropriateForYour())},
           {"subTitle", utf8(QStringLiteral("( ") + s.currents() + QStringLiteral(": UDP )"))}},
      Json{{"type", 1},
           {"title", "UDP"},
           {"desc", utf8(s.simpleAndFastmaybeUnstableUnderCertainNetworkConditions())},
           {"subTitle", utf8(QStringLiteral("( ") + s.recommended() + QStringLiteral(" )"))}},
      Json{{"type", 2},
           {"title", "TCP"},
           {"desc", utf8(s.theBalanceOfSpeedAndStabilityuniversalForAllNetworks())},
           {"subTitle", ""}},
  };
}

ProtocolPage::ProtocolPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("protocolPage"));
  setAccessibleName(QStringLiteral("Protocol"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  titleBar_ = new PageTitleBar([] { return S::of().protocol(); }, this);
  layout->addWidget(titleBar_);
  list_ = new QWidget(this);
  list_->setObjectName(QStringLiteral("protocolList"));
  auto* column = new QVBoxLayout(list_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  layout->addWidget(list_);
  layout->addStretch(1);
  if (NodeController* node = registeredController<NodeController>()) {
    connect(node, &NodeController::changed, this, guarded([this] { refreshMarks(); }));
  }
  // The list stays empty until the timer fires. delay_ owns the timer, so it ends with the page.
  delay_ = settingPageTimers().createTimer([this] { guardedCall([this] { fill(); }); });
  delay_->start(kSettingPageDelay);
}

ProtocolPage::~ProtocolPage() = default;

void ProtocolPage::fill() {
  entries_ = buildEntries();
  auto* column = static_cast<QVBoxLayout*>(list_->layout());
  // Each row captures its index, not the entry, so a tap sends whatever entries_ holds at that
  // index when tapped.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto* row = new ChoiceRow(
        [this, i] {
          // The entry is copied and then moved into setProtocol, so entries_ itself is unchanged.
          Json entry = entries_[i];
          ControllerRegistry::find<NodeController>().setProtocol(std::move(entry));
        },
        list_);
    // Row names come from the entry types: protocol_0, protocol_1 and protocol_2.
    row->setObjectName(QStringLiteral("protocol_%1").arg(entries_[i]["type"].get<int>()));
    rows_.push_back(row);
    column->addWidget(row);
    column->addWidget(new SettingDivider(list_));
  }
  // Texts and marks are set only after every row exists, since both loops index rows_.
  applyTexts();
  refreshMarks();
}

void ProtocolPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The rows_ check skips language changes that arrive before fill has run, when no rows exist to
  // retitle.
  if (event->type() == QEvent::LanguageChange && !rows_.empty()) {
    guardedCall([this] {
      entries_ = buildEntries();
      applyTexts();
    });
  }
}

void ProtocolPage::applyTexts() {
  for (std::size_t i = 0; i < entries_.size() && i < rows_.size(); ++i) {
    const Json& e = entries_[i];
    rows_[i]->setTexts(QString::fromStdString(e["title"].get<std::string>()),
                       QString::fromStdString(e["subTitle"].get<std::string>()),
                       QString::fromStdString(e["desc"].get<std::string>()));
  }
}

void ProtocolPage::refreshMarks() {
  NodeController* node = registeredController<NodeController>();
  const Json& chosen = node != nullptr ? node->protocol() : GlobalData::appData().protocol;
  // A stored protocol that is not an object, or has no "type", gives a null type. A non-integer
  // type matches nothing, so no row is marked. A stored {"type": 2, ...} marks the TCP row.
  const Json type = chosen.is_object() && chosen.contains("type") ? chosen["type"] : Json();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i]->setSelected(type.is_number_integer() && type == entries_[i]["type"]);
  }
}

}  // namespace veltra
