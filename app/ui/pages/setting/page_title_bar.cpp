/*
 * Builds the title bar of an inner settings page: a round back button that pops the nearest
 * Navigator, and a label with the page title. The title is held as a function rather than a
 * string, so retranslate can recompute it whenever the language or layout direction changes.
 */
#include "ui/pages/setting/page_title_bar.h"

#include <QEvent>
#include <QHBoxLayout>

#include "ui/guarded.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"
#include "ui/widgets/navigator.h"
#include "ui/style/focus_ring.h"

namespace veltra {

PageTitleBar::PageTitleBar(std::function<QString()> title, QWidget* parent)
    : QWidget(parent), titleText_(std::move(title)) {
  setObjectName(QStringLiteral("pageTitleBar"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 8, 16, 8);
  back_ = new QToolButton(this);
  back_->setObjectName(QStringLiteral("backButton"));
  // The accessible name is fixed and is not translated.
  back_->setAccessibleName(QStringLiteral("Back"));
  back_->setAutoRaise(true);
  back_->setCursor(Qt::PointingHandCursor);
  back_->setFixedSize(36, 36);
  // Hover and keyboard focus share one round background. focus_ring::noBox is appended for the
  // tool-button selector.
  back_->setStyleSheet(
      QStringLiteral("QToolButton { border: none; border-radius: 18px; font-size: 20px; color: %1; }"
                     "QToolButton:hover, QToolButton:focus { background: %2; }")
          .arg(Colors::css(Colors::textDark), Colors::css(Colors::iconButtonHover)) +
      focus_ring::noBox(QStringLiteral("QToolButton")));
  // Navigator::of looks up the navigator for this widget. When none is found, the button does
  // nothing.
  connect(back_, &QToolButton::clicked, this, guarded([this] {
            if (Navigator* navigator = Navigator::of(this)) {
              navigator->pop();
            }
          }));
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("pageTitle"));
  MyTextStyle::semiBold(Colors::textDark, DesignScale::font(34)).apply(title_);
  layout->addWidget(back_);
  layout->addWidget(title_, 1);
  // Called once here so the title and arrow are set before the first show.
  retranslate();
}

void PageTitleBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) {
    guardedCall([this] { retranslate(); });
  }
}

void PageTitleBar::retranslate() {
  title_->setText(titleText_());
  title_->setAccessibleName(title_->text());
  // The arrow points to where "back" is: left, or right in a right-to-left layout.
  back_->setText(layoutDirection() == Qt::RightToLeft ? QStringLiteral("\u2192") : QStringLiteral("\u2190"));
}

}  // namespace veltra
