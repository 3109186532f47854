/*
 * Lists every language from CommonController::languageList as a ChoiceRow inside a scroll area.
 * Tapping a row asks the common controller to switch locale. refreshMarks then marks the row whose
 * stored code matches the current locale. It runs once at construction and again on each change
 * signal from the common controller.
 */
#include "ui/pages/setting/language_page.h"

#include <QLocale>
#include <QScrollArea>
#include <QVBoxLayout>

#include "controller/common_controller.h"
#include "controller/controller_registry.h"
#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/pages/setting/choice_row.h"
#include "ui/pages/setting/page_title_bar.h"
#include "ui/pages/setting/setting_items.h"

namespace veltra {

namespace {

// Reduces a locale name to its part before '_' and then before '-', so "pt_BR" and "pt-BR" both
// give "pt". The result is then passed through LocaleTag's canonicalLanguageCode.
QString canonicalCode(const QString& locale) {
  LocaleTag tag;
  tag.languageCode = locale.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0).toStdString();
  return QString::fromStdString(tag.canonicalLanguageCode());
}

}  // namespace

LanguagePage::LanguagePage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("languagePage"));
  setAccessibleName(QStringLiteral("Language"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  titleBar_ = new PageTitleBar([] { return S::of().language(); }, this);
  layout->addWidget(titleBar_);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("languageScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget(scroll);
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  for (const LanguageEntry& entry : CommonController::languageList()) {
    // An entry with an empty type is switched to as "en" when tapped.
    const QString code = entry.type.isEmpty() ? QStringLiteral("en") : entry.type;
    auto* row = new ChoiceRow([code] { ControllerRegistry::find<CommonController>().setLocale(code); }, list);
    row->setObjectName(QStringLiteral("language_") + code);
    row->setTexts(entry.label, QString(), QString());
    // The raw type is stored on the row for refreshMarks to compare against.
    row->setProperty("languageCode", entry.type);
    rows_.push_back(row);
    column->addWidget(row);
    column->addWidget(new SettingDivider(list));
  }
  column->addStretch(1);
  scroll->setWidget(list);
  layout->addWidget(scroll, 1);
  if (CommonController* common = registeredController<CommonController>()) {
    connect(common, &CommonController::changed, this, guarded([this] { refreshMarks(); }));
  }
  refreshMarks();
}

void LanguagePage::refreshMarks() {
  CommonController* common = registeredController<CommonController>();
  // Without a registered common controller, the system locale name is used.
  const QString current = canonicalCode(common != nullptr ? common->locale() : QLocale().name());
  for (ChoiceRow* row : rows_) {
    row->setSelected(row->property("languageCode").toString() == current);
  }
}

}  // namespace veltra
