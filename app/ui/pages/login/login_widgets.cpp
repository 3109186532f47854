/*
 * Builds the shared controls of the sign-in pages and styles each one with its own style sheet
 * drawn from the Colors palette. buildFormScaffold lays a page out as a back bar over a scroll
 * area whose body holds the rounded panel. FormScaffold::finish must run after the form's controls
 * are added: it hands the body to the scroll area and clears the backgrounds. setLabel puts a text
 * on whichever part of a widget shows it and always sets the accessible name. widthForHint
 * measures a field's placeholder with the padding and border that buildField's style sheet gives
 * it.
 */
#include "ui/pages/login/login_widgets.h"

#include "ui/guarded.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/focus_ring.h"
#include "ui/widget/tinted_icon.h"
#include "ui/widgets/navigator.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QSvgRenderer>

namespace veltra::login {

QWidget* buildLogo(QWidget* parent, int height) {
  auto* logo = new QLabel(parent);
  logo->setObjectName(QStringLiteral("logo"));
  logo->setAccessibleName(QStringLiteral("Veltra"));
  const QString resource = QStringLiteral(":/assets/images/img_logo@2x.svg");
  QSvgRenderer renderer(resource);
  // An unreadable resource falls back to a 1 by 1 size, which makes the logo square.
  const QSize natural = renderer.isValid() ? renderer.defaultSize() : QSize(1, 1);
  // Keeps the SVG's aspect ratio in integer arithmetic: a 200 by 50 picture at height 48 becomes
  // 48 * 200 / 50 = 192 wide. A zero natural height also gives a square.
  const int width = natural.height() > 0 ? height * natural.width() / natural.height() : height;
  // Passes the parent's device pixel ratio to renderSvg, or 2.0 when there is no parent.
  logo->setPixmap(renderSvg(resource, QSize(width, height), parent ? parent->devicePixelRatioF() : 2.0));
  logo->setAlignment(Qt::AlignCenter);
  return logo;
}

BackButton::BackButton(QWidget* parent) : QToolButton(parent) {
  setObjectName(QStringLiteral("backButton"));
  setAccessibleName(QStringLiteral("Back"));
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(36, 36);
  // An 18 px radius on the 36 px square makes the button round; hover and keyboard focus both show
  // the hover colour.
  setStyleSheet(
      QStringLiteral("QToolButton { border: none; border-radius: 18px; font-size: 20px; color: %1; }"
                     "QToolButton:hover, QToolButton:focus { background: %2; }")
          .arg(Colors::css(Colors::textDark), Colors::css(Colors::iconButtonHover)));
  updateArrow();
  // With no navigator above the button, a click does nothing.
  connect(this, &QToolButton::clicked, this, guarded([this] {
            if (Navigator* nav = Navigator::of(this)) nav->pop();
          }));
}

void BackButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  // Picks the arrow again when the direction changes after construction, such as on a switch to a
  // right-to-left language.
  if (event->type() == QEvent::LayoutDirectionChange) updateArrow();
}

void BackButton::updateArrow() {
  // Back points to the leading edge: left, or right when the layout runs right to left.
  setText(layoutDirection() == Qt::RightToLeft ? QStringLiteral("\u2192") : QStringLiteral("\u2190"));
}

QWidget* buildBackBar(QWidget* page) {
  auto* bar = new QWidget(page);
  bar->setObjectName(QStringLiteral("appBar"));
  auto* row = new QHBoxLayout(bar);
  // There is no bottom margin. The fixed 44 px height fits the 8 px top margin plus the 36 px
  // button exactly.
  row->setContentsMargins(8, 8, 8, 0);
  auto* back = new BackButton(bar);
  row->addWidget(back);
  row->addStretch(1);
  bar->setFixedHeight(44);
  return bar;
}

namespace {
constexpr int kFieldPadding = 14;  // left and right, inside a 1 px border
}  // namespace

int widthForHint(const QLineEdit* field) {
  // The placeholder's advance plus padding and border on both sides: a 150 px hint needs 150 + 2 *
  // (14 + 1) = 180 px. This must match the padding and 1 px border in buildField's style sheet.
  return field->fontMetrics().horizontalAdvance(field->placeholderText()) + 2 * (kFieldPadding + 1);
}

QLineEdit* buildField(const QString& objectName, bool masked, QWidget* parent, int maxLength) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(objectName);
  field->setMaxLength(maxLength);
  field->setMinimumHeight(44);
  if (masked) field->setEchoMode(QLineEdit::Password);
  // arg fills the lowest-numbered placeholder first, so kFieldPadding goes to %1 even though %2
  // comes first in the text; the mask character is given by its code point.
  field->setStyleSheet(QStringLiteral("QLineEdit { background: %2; border: 1px solid %3;"
                                      " border-radius: 10px; padding: 0 %1px; font-size: 14px; color: %4;"
                                      " lineedit-password-character: 8226; }"
                                      "QLineEdit:focus { border: 1px solid %5; }")
                           .arg(QString::number(kFieldPadding), Colors::css(Colors::pageBackground),
                                Colors::css(Colors::lightGrey), Colors::css(Colors::textDark),
                                Colors::css(Colors::green)));
  return field;
}

QPushButton* buildLink(const QString& objectName, QWidget* parent, bool underlined) {
  auto* link = new QPushButton(parent);
  link->setObjectName(objectName);
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
  // Keyboard focus shows as the text turning from grey to dark, the same pattern of arg ordering
  // as the field sheet.
  link->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %2;"
                                     " font-size: 13px; text-decoration: %1; padding: 4px; }"
                                     "QPushButton:focus { color: %3; }")
                          .arg(underlined ? QStringLiteral("underline") : QStringLiteral("none"),
                               Colors::css(Colors::textGrey), Colors::css(Colors::textDark)) +
                      focus_ring::noBox());
  return link;
}

QPushButton* buildIconButton(const QString& objectName, const QString& iconResource, QWidget* parent) {
  // Icon and text in a centred row of their own, so both directions lay them out alike.
  auto* button = new QPushButton(parent);
  button->setObjectName(objectName);
  button->setCursor(Qt::PointingHandCursor);
  button->setFixedHeight(40);
  // A 20 px radius on the fixed 40 px height gives fully round ends.
  button->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 20px; }"
                     "QPushButton:pressed { background: %3; }"
                     "QPushButton:focus { border: 1px solid %4; }")
          .arg(Colors::css(Colors::white), Colors::css(Colors::lightGrey),
               Colors::css(Colors::iconButtonPressed), Colors::css(Colors::green)) +
      focus_ring::noBox());
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(16, 0, 16, 0);
  row->setSpacing(8);
  auto* icon = new QLabel(button);
  icon->setPixmap(renderSvg(iconResource, QSize(20, 20), 2.0));
  auto* text = new QLabel(button);
  // setLabel finds this label by this object name among the button's direct children and writes
  // the text here, not on the button.
  text->setObjectName(QStringLiteral("buttonText"));
  text->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 500; background: transparent;")
                          .arg(Colors::css(Colors::textDark)));
  // Both labels let clicks through, so a press anywhere on the button, icon and text included,
  // reaches the button.
  for (QLabel* l : {icon, text}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addStretch(1);
  row->addWidget(icon);
  row->addWidget(text);
  row->addStretch(1);
  return button;
}

void makeTransparent(QScrollArea* scroll) {
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
  // The viewport and the body both stop filling their own backgrounds; the body only when it is
  // already set.
  scroll->viewport()->setAutoFillBackground(false);
  if (QWidget* body = scroll->widget()) body->setAutoFillBackground(false);
}

QFrame* buildPanel(QWidget* parent) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(QStringLiteral("formPanel"));
  panel->setStyleSheet(QStringLiteral("QFrame#formPanel { background: %1; border-radius: 16px; }")
                           .arg(Colors::css(Colors::white)));
  return panel;
}

FormScaffold buildFormScaffold(QWidget* page, int panelBottomMargin) {
  FormScaffold form;
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(buildBackBar(page));
  form.scroll = new QScrollArea(page);
  form.scroll->setWidgetResizable(true);
  form.scroll->setFrameShape(QFrame::NoFrame);
  form.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(form.scroll, 1);

  form.body = new QWidget(form.scroll);
  auto* bodyLayout = new QVBoxLayout(form.body);
  bodyLayout->setContentsMargins(24, 8, 24, 16);
  form.panel = buildPanel(form.body);
  form.panel->setMaximumWidth(460);
  bodyLayout->addWidget(form.panel);
  // The stretch below keeps the panel at its natural height at the top of the body instead of
  // spread over the scroll area.
  bodyLayout->addStretch(1);
  form.column = new QVBoxLayout(form.panel);
  // The bottom margin is the only one each page chooses; ForgotPage, for one, passes 24.
  form.column->setContentsMargins(28, 28, 28, panelBottomMargin);
  form.column->setSpacing(14);
  form.column->addWidget(buildLogo(form.panel, 40), 0, Qt::AlignHCenter);
  form.column->addSpacing(10);
  return form;
}

void FormScaffold::finish() {
  scroll->setWidget(body);
  // Follows setWidget, because makeTransparent reaches the body through scroll->widget().
  makeTransparent(scroll);
}

void setLabel(QWidget* widget, const QString& text) {
  // A button from buildIconButton shows its text in the direct child "buttonText", so that label
  // gets the text; any other button takes it directly.
  if (auto* inner = widget->findChild<QLabel*>(QStringLiteral("buttonText"), Qt::FindDirectChildrenOnly)) {
    inner->setText(text);
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setText(text);
  }
  // A label takes the text, and a line edit takes it as its placeholder; any other widget gets
  // only the accessible name.
  if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(text);
  if (auto* field = qobject_cast<QLineEdit*>(widget)) field->setPlaceholderText(text);
  widget->setAccessibleName(text);
}

}  // namespace veltra::login
