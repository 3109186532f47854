/*
 * Edits the website list of the shared AddWebsiteController. A text field with a confirm button
 * adds the typed entry, and each listed site has its own delete button. Every controller change
 * rebuilds all rows from a copy of the list, and a language change re-applies the texts. onInit
 * runs at once in the constructor, and initData runs after the settings delay with the route
 * arguments.
 */
#include "ui/pages/setting/add_website_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "controller/controller_registry.h"
#include "controller/split_list_controllers.h"
#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/pages/setting/page_title_bar.h"
#include "ui/pages/setting/setting_items.h"
#include "ui/pages/setting/setting_timers.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"
#include "ui/widgets/cycle_button.h"

namespace veltra {

AddWebsitePage::AddWebsitePage(QVariantMap routeArguments, QWidget* parent)
    : QWidget(parent), arguments_(std::move(routeArguments)) {
  setObjectName(QStringLiteral("addWebsitePage"));
  setAccessibleName(QStringLiteral("Websites"));
  controller_ = ControllerRegistry::open<AddWebsiteController>();
  // onInit runs before any rows are built, so the first rebuildRows already reads its result.
  controller_->onInit();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  titleBar_ = new PageTitleBar([] { return S::of().websites(); }, this);
  layout->addWidget(titleBar_);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("websiteScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(10);
  const TextStyle header = MyTextStyle::semiBold(Colors::textGrey, DesignScale::font(26));
  addHeader_ = new QLabel(body);
  addHeader_->setObjectName(QStringLiteral("addWebsiteHeader"));
  header.apply(addHeader_);
  column->addWidget(addHeader_);
  field_ = new QLineEdit(body);
  field_->setObjectName(QStringLiteral("websiteField"));
  // Typing stops at 10000 characters.
  field_->setMaxLength(10000);
  field_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 6px;"
                                       " font-size: 13px; background: %2; }")
                            .arg(Colors::css(Colors::lightGrey), Colors::css(Colors::white)));
  column->addWidget(field_);
  confirm_ = buildCycleBtn(
      QString(),
      [this] {
        // The field empties also when the entry was refused.
        const QString typed = field_->text();
        // The raw typed text goes to the controller; any checking of the entry happens there.
        controller_->addWeb(typed);
        field_->clear();
      },
      std::nullopt, body);
  confirm_->setObjectName(QStringLiteral("confirmButton"));
  column->addWidget(confirm_);
  allHeader_ = new QLabel(body);
  allHeader_->setObjectName(QStringLiteral("allWebsitesHeader"));
  header.apply(allHeader_);
  column->addWidget(allHeader_);
  rows_ = new QWidget(body);
  rows_->setObjectName(QStringLiteral("websiteRows"));
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  column->addWidget(rows_);
  column->addStretch(1);
  scroll->setWidget(body);
  layout->addWidget(scroll, 1);

  // Every change rebuilds all rows, both after an add and after a delete.
  connect(controller_.get(), &AddWebsiteController::changed, this, guarded([this] { rebuildRows(); }));
  // retranslate fills the headers, placeholder and button texts, which the constructor left empty.
  retranslate();
  rebuildRows();
  delay_ =
      settingPageTimers().createTimer([this] { guardedCall([this] { controller_->initData(arguments_); }); });
  delay_->start(kSettingPageDelay);
}

AddWebsitePage::~AddWebsitePage() = default;

void AddWebsitePage::changeEvent(QEvent* event) {
  // The base class handles the event first; only a language change then reapplies the texts.
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    guardedCall([this] { retranslate(); });
  }
}

void AddWebsitePage::retranslate() {
  const S s = S::of();
  addHeader_->setText(s.addWebsite());
  allHeader_->setText(s.allWebsites());
  field_->setPlaceholderText(s.enterWebsite());
  field_->setAccessibleName(s.enterWebsite());
  confirm_->setText(s.confirm());
  confirm_->setAccessibleName(s.confirm());
}

QWidget* AddWebsitePage::buildItemCell(const QString& entry, QWidget* parent) {
  auto* cell = new QWidget(parent);
  cell->setObjectName(QStringLiteral("websiteRow"));
  cell->setAccessibleName(entry);
  auto* line = new QHBoxLayout(cell);
  line->setContentsMargins(0, 6, 0, 6);
  auto* label = new LeadingLabel(cell);
  label->setObjectName(QStringLiteral("website"));
  label->setTextFormat(Qt::PlainText);
  label->setText(entry);
  // A minimum width of 1 and an ignored horizontal policy let a long site name shrink instead of
  // widening the row, so the delete button stays visible at the end.
  label->setMinimumWidth(1);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  MyTextStyle::regular(Colors::textDark, DesignScale::font(26)).apply(label);
  auto* remove = new QToolButton(cell);
  remove->setObjectName(QStringLiteral("deleteButton"));
  // The accessible name is "Delete " followed by the entry, and this prefix is not translated.
  remove->setAccessibleName(QStringLiteral("Delete ") + entry);
  remove->setAutoRaise(true);
  remove->setCursor(Qt::PointingHandCursor);
  remove->setIcon(QIcon(settingImage(QStringLiteral("icon_delete.png"), QSize(18, 18), remove)));
  remove->setIconSize(QSize(18, 18));
  // The entry text is captured by value, and the controller removes by that text.
  connect(remove, &QToolButton::clicked, this, guarded([this, entry] { controller_->remove(entry); }));
  line->addWidget(label, 1);
  line->addWidget(remove);
  return cell;
}

void AddWebsitePage::rebuildRows() {
  // Taking item 0 until none is left empties the layout of rows and dividers alike.
  while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Later: the tapped delete button is still in its click handler.
      w->setParent(nullptr);
      w->deleteLater();
    }
    // Only the layout item is deleted here; its widget goes through deleteLater above.
    delete item;
  }
  // A copy: a tap deletes from the controller's list while these rows still exist.
  const std::vector<std::string> entries = controller_->websites();
  for (const std::string& entry : entries) {
    rowsLayout_->addWidget(buildItemCell(QString::fromStdString(entry), rows_));
    // A divider follows every entry, including the last one.
    rowsLayout_->addWidget(new SettingDivider(rows_));
  }
}

}  // namespace veltra
