/*
 * Builds a tappable choice row. A title and an optional subtitle share one line, an optional
 * wrapped description sits under them, and a 20-pixel checkbox image at the trailing end shows
 * whether the row is selected. The owner fills the texts through setTexts and keeps the mark in
 * step through setSelected; nothing in the row's own code changes its selection.
 */
#include "ui/pages/setting/choice_row.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"

namespace veltra {

ChoiceRow::ChoiceRow(std::function<void()> onTap, QWidget* parent) : TappableRow(std::move(onTap), parent) {
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(16, 10, 16, 10);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  auto* first = new QHBoxLayout();
  first->setSpacing(6);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("title"));
  // Plain text format keeps names from being read as rich-text markup.
  title_->setTextFormat(Qt::PlainText);
  MyTextStyle::semiBold(Colors::textDark, DesignScale::font(28)).apply(title_);
  subTitle_ = new QLabel(this);
  subTitle_->setObjectName(QStringLiteral("subTitle"));
  subTitle_->setTextFormat(Qt::PlainText);
  MyTextStyle::regular(Colors::textGrey, DesignScale::font(24)).apply(subTitle_);
  first->addWidget(title_);
  first->addWidget(subTitle_);
  first->addStretch(1);
  texts->addLayout(first);
  description_ = new QLabel(this);
  description_->setObjectName(QStringLiteral("description"));
  description_->setTextFormat(Qt::PlainText);
  description_->setWordWrap(true);
  MyTextStyle::regular(Colors::choiceDescriptionText, DesignScale::font(24)).apply(description_);
  texts->addWidget(description_);
  line->addLayout(texts, 1);
  mark_ = new QLabel(this);
  mark_->setObjectName(QStringLiteral("mark"));
  mark_->setFixedSize(20, 20);
  line->addWidget(mark_);
  // The row starts unselected so that the mark has an image before the owner sets any state.
  setSelected(false);
}

void ChoiceRow::setTexts(const QString& title, const QString& subTitle, const QString& description) {
  title_->setText(title);
  subTitle_->setText(subTitle);
  // An empty subtitle or description is hidden so it takes no room in the layout. The language
  // rows, for example, pass both empty.
  subTitle_->setVisible(!subTitle.isEmpty());
  description_->setText(description);
  description_->setVisible(!description.isEmpty());
  setAccessibleName(title);
  setAccessibleDescription(description);
}

void ChoiceRow::setSelected(bool selected) {
  selected_ = selected;
  mark_->setPixmap(settingImage(
      selected ? QStringLiteral("checkbox_selected@2x.png") : QStringLiteral("checkbox_default@2x.png"),
      QSize(20, 20), mark_));
  // The mark has its own accessible name so that screen readers report the state.
  mark_->setAccessibleName(selected ? QStringLiteral("selected") : QStringLiteral("not selected"));
}

}  // namespace veltra
