/*
 * Provides the building blocks of the settings pages: image loading for setting icons, a label
 * aligned to the leading edge, and a family of rows built on SettingRowBase. SettingRowBase reruns
 * each row's retranslate on language and layout-direction changes. TappableRow adds mouse and
 * keyboard activation and a focus tint. The item classes built on it pair a title with an arrow, a
 * checkbox, a value, a description or a service status. Titles and descriptions are held as text
 * functions so they can be recomputed; values and states set from outside stay until their setter
 * runs again.
 */
#include "ui/pages/setting/setting_items.h"

#include <QEvent>
#include <QFile>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>
#include <QVBoxLayout>

#include "ui/guarded.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"
#include "ui/widget/tinted_icon.h"

namespace veltra {

namespace {

// Minimum height of every tappable row.
constexpr int kRowHeight = 48;

// Every label made here is plain text, so translated strings are shown literally.
QLabel* makeLabel(QWidget* parent, const TextStyle& style, const QString& objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  style.apply(label);
  label->setTextFormat(Qt::PlainText);
  return label;
}

TextStyle titleStyle() { return MyTextStyle::medium(Colors::textDark, DesignScale::font(28)); }
TextStyle descriptionStyle() { return MyTextStyle::regular(Colors::textGrey, DesignScale::font(24)); }

QLabel* makeArrow(QWidget* parent) {
  auto* arrow = new QLabel(parent);
  arrow->setObjectName(QStringLiteral("arrow"));
  arrow->setFixedSize(16, 16);
  return arrow;
}

// Loads the chevron at 16 by 16 and mirrors it in right-to-left so it points to the trailing side.
// The retranslate methods call this, so a direction change mirrors it again.
void setArrow(QLabel* arrow) {
  QPixmap pixmap = settingImage(QStringLiteral("icon_right.png"), QSize(16, 16), arrow);
  if (arrow->layoutDirection() == Qt::RightToLeft) {
    pixmap = pixmap.transformed(QTransform().scale(-1, 1));
  }
  arrow->setPixmap(pixmap);
}

}  // namespace

QPixmap settingImage(const QString& specName, QSize size, const QWidget* context) {
  // The pixel ratio comes from the widget the image will be drawn in, or is 1 when there is none.
  const qreal ratio = context != nullptr ? context->devicePixelRatioF() : 1.0;
  QString base = specName;
  // ".png" is stripped so that an SVG with the same base name is tried first; "icon_right.png" is
  // looked for as icon_right.svg. An SVG that exists is rendered at the requested size and ratio.
  if (base.endsWith(QLatin1String(".png"))) {
    base.chop(4);
  }
  const QString svg = QStringLiteral(":/assets/images/") + base + QStringLiteral(".svg");
  if (QFile::exists(svg)) {
    return renderSvg(svg, size, ratio);
  }
  // Without an SVG, the PNG is loaded by its original name. A missing file comes back unchanged as
  // a null pixmap.
  QPixmap pixmap(QStringLiteral(":/assets/images/") + specName);
  if (pixmap.isNull()) {
    return pixmap;
  }
  // The image is scaled to device pixels and tagged with the ratio so it paints at the logical
  // size: 16 by 16 at ratio 2 becomes 32 by 32 pixels.
  QPixmap scaled = pixmap.scaled(size * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(ratio);
  return scaled;
}

LeadingLabel::LeadingLabel(QWidget* parent) : QLabel(parent) { align(); }

void LeadingLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::LayoutDirectionChange) {
    align();
  }
}

// AlignAbsolute makes left and right literal, so Qt's own right-to-left handling does not flip the
// chosen edge again. In right-to-left the text therefore sits on the right, which is the leading
// side.
void LeadingLabel::align() {
  const Qt::Alignment edge = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
  setAlignment(edge | Qt::AlignAbsolute | Qt::AlignVCenter);
}

// Every row class relies on this to rerun its retranslate. The base event handling runs first.
void SettingRowBase::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) {
    guardedCall([this] { retranslate(); });
  }
}

SettingSection::SettingSection(TextFn title, QWidget* parent)
    : SettingRowBase(parent), title_(std::move(title)) {
  setObjectName(QStringLiteral("settingSection"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 6);
  label_ = makeLabel(this, MyTextStyle::semiBold(Colors::textGrey, DesignScale::font(26)),
                     QStringLiteral("sectionTitle"));
  layout->addWidget(label_);
  retranslate();
}

void SettingSection::retranslate() {
  label_->setText(title_());
  setAccessibleName(label_->text());
}

SettingDivider::SettingDivider(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("settingDivider"));
  setAccessibleName(QStringLiteral("divider"));
  setFixedHeight(1);
  // The style sheet draws the one-pixel line in light grey, inset 16 pixels on each side.
  setStyleSheet(QStringLiteral("background: %1; margin: 0 16px;").arg(Colors::css(Colors::lightGrey)));
}

TappableRow::TappableRow(std::function<void()> onTap, QWidget* parent)
    : SettingRowBase(parent), onTap_(std::move(onTap)) {
  // Strong focus lets both tab and click reach the row, which keyPressEvent and the focus tint
  // depend on.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(kRowHeight);
}

// The tapped signal is emitted before the callback runs; each activation triggers both.
void TappableRow::tap() {
  guardedCall([this] {
    Q_EMIT tapped();
    if (onTap_) {
      onTap_();
    }
  });
}

void TappableRow::mouseReleaseEvent(QMouseEvent* event) {
  // Only a left-button release inside the row counts, so pressing and then dragging off does
  // nothing. Other releases go to the base handler.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    tap();
    return;
  }
  SettingRowBase::mouseReleaseEvent(event);
}

void TappableRow::keyPressEvent(QKeyEvent* event) {
  // Return, Enter and Space activate a focused row like a click; other keys pass on.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    tap();
    return;
  }
  SettingRowBase::keyPressEvent(event);
}

void TappableRow::paintEvent(QPaintEvent* event) {
  SettingRowBase::paintEvent(event);
  // The focus tint fills the whole row on top of what the base painted.
  if (hasFocus()) {
    QPainter painter(this);
    painter.fillRect(rect(), Colors::qcolor(Colors::rowFocus));
  }
}

SettingItem::SettingItem(TextFn title, std::function<void()> onTap, QWidget* parent)
    : TappableRow(std::move(onTap), parent), title_(std::move(title)) {
  setObjectName(QStringLiteral("settingItem"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 8);
  titleLabel_ = makeLabel(this, titleStyle(), QStringLiteral("title"));
  arrow_ = makeArrow(this);
  layout->addWidget(titleLabel_, 1);
  layout->addWidget(arrow_);
  retranslate();
}

void SettingItem::retranslate() {
  titleLabel_->setText(title_());
  setAccessibleName(titleLabel_->text());
  setArrow(arrow_);
}

SettingToggleItem::SettingToggleItem(TextFn title, bool value, std::function<void()> onTap, QWidget* parent)
    : TappableRow(std::move(onTap), parent), title_(std::move(title)) {
  setObjectName(QStringLiteral("settingToggleItem"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 8);
  titleLabel_ = makeLabel(this, titleStyle(), QStringLiteral("title"));
  box_ = new QLabel(this);
  box_->setObjectName(QStringLiteral("checkbox"));
  box_->setFixedSize(20, 20);
  layout->addWidget(titleLabel_, 1);
  layout->addWidget(box_);
  retranslate();
  setValue(value);
}

// value_ changes only here. A tap only runs the callback, so the owner must call setValue to flip
// the box.
void SettingToggleItem::setValue(bool value) {
  value_ = value;
  box_->setPixmap(settingImage(
      value ? QStringLiteral("checkbox_selected@2x.png") : QStringLiteral("checkbox_default@2x.png"),
      QSize(20, 20), box_));
  box_->setAccessibleName(value ? QStringLiteral("checked") : QStringLiteral("unchecked"));
  // The state is repeated as the row's accessible description, because the row's accessible name
  // is the title.
  setAccessibleDescription(box_->accessibleName());
}

void SettingToggleItem::retranslate() {
  titleLabel_->setText(title_());
  setAccessibleName(titleLabel_->text());
}

SettingDetailItem::SettingDetailItem(TextFn title, TextFn description, std::function<void()> onTap,
                                     QWidget* parent)
    : TappableRow(std::move(onTap), parent), title_(std::move(title)), description_(std::move(description)) {
  setObjectName(QStringLiteral("settingDetailItem"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 8);
  column->setSpacing(4);
  auto* line = new QHBoxLayout();
  titleLabel_ = makeLabel(this, titleStyle(), QStringLiteral("title"));
  valueLabel_ =
      makeLabel(this, MyTextStyle::regular(Colors::textDark, DesignScale::font(26)), QStringLiteral("value"));
  // The value label stays hidden until setValueText gets non-empty text; empty text hides it
  // again.
  valueLabel_->hide();
  arrow_ = makeArrow(this);
  line->addWidget(titleLabel_, 1);
  line->addWidget(valueLabel_);
  line->addWidget(arrow_);
  column->addLayout(line);
  descriptionLabel_ = makeLabel(this, descriptionStyle(), QStringLiteral("description"));
  descriptionLabel_->setWordWrap(true);
  column->addWidget(descriptionLabel_);
  retranslate();
}

void SettingDetailItem::setValueText(const QString& text) {
  valueLabel_->setText(text);
  valueLabel_->setVisible(!text.isEmpty());
}

void SettingDetailItem::retranslate() {
  titleLabel_->setText(title_());
  descriptionLabel_->setText(description_());
  setAccessibleName(titleLabel_->text());
  setAccessibleDescription(descriptionLabel_->text());
  setArrow(arrow_);
}

// This row is not tappable: it holds a line edit and reports edits through commitRequested.
SettingInputItem::SettingInputItem(TextFn title, TextFn description, TextFn hint, QWidget* parent)
    : SettingRowBase(parent),
      title_(std::move(title)),
      description_(std::move(description)),
      hint_(std::move(hint)) {
  setObjectName(QStringLiteral("settingInputItem"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 8);
  column->setSpacing(4);
  auto* line = new QHBoxLayout();
  titleLabel_ = makeLabel(this, titleStyle(), QStringLiteral("title"));
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("field"));
  field_->setAlignment(Qt::AlignCenter);
  // Digits-only is a hint to input methods. The field takes at most 64 characters.
  field_->setInputMethodHints(Qt::ImhDigitsOnly);
  field_->setMaxLength(64);
  field_->setFixedWidth(140);
  field_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 4px;"
                                       " font-size: 13px; background: %2; }")
                            .arg(Colors::css(Colors::lightGrey), Colors::css(Colors::white)));
  // The filter lets this row see when the field loses focus.
  field_->installEventFilter(this);
  // Return commits, and losing focus commits too, so one edit can emit commitRequested twice.
  // Listeners have to tolerate repeats.
  connect(field_, &QLineEdit::returnPressed, this, guarded([this] { Q_EMIT commitRequested(); }));
  line->addWidget(titleLabel_, 1);
  line->addWidget(field_);
  column->addLayout(line);
  descriptionLabel_ = makeLabel(this, descriptionStyle(), QStringLiteral("description"));
  descriptionLabel_->setWordWrap(true);
  column->addWidget(descriptionLabel_);
  retranslate();
}

bool SettingInputItem::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::FocusOut) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    // Focus lost to a popup, a window switch or the menu bar is excluded. Only moves such as
    // tabbing away or clicking another widget commit.
    if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason &&
        reason != Qt::MenuBarFocusReason) {
      guardedCall([this] { Q_EMIT commitRequested(); });
    }
  }
  // The event is passed on, not consumed, so the field still handles its own focus loss.
  return SettingRowBase::eventFilter(watched, event);
}

void SettingInputItem::retranslate() {
  titleLabel_->setText(title_());
  descriptionLabel_->setText(description_());
  field_->setPlaceholderText(hint_());
  field_->setAccessibleName(titleLabel_->text());
  setAccessibleName(titleLabel_->text());
}

SystemServiceItem::SystemServiceItem(TextFn title, std::function<void()> onTap, QWidget* parent)
    : TappableRow(std::move(onTap), parent), title_(std::move(title)) {
  setObjectName(QStringLiteral("systemServiceItem"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 8);
  column->setSpacing(4);
  auto* line = new QHBoxLayout();
  titleLabel_ = makeLabel(this, titleStyle(), QStringLiteral("title"));
  actionLabel_ =
      makeLabel(this, MyTextStyle::medium(Colors::green, DesignScale::font(26)), QStringLiteral("action"));
  arrow_ = makeArrow(this);
  line->addWidget(titleLabel_, 1);
  line->addWidget(actionLabel_);
  line->addWidget(arrow_);
  column->addLayout(line);
  statusLabel_ = makeLabel(this, descriptionStyle(), QStringLiteral("status"));
  column->addWidget(statusLabel_);
  retranslate();
}

// Status and action come from the owner and retranslate does not recompute them, so the owner must
// set them again after a language change. The accessible description joins them as "status,
// action".
void SystemServiceItem::setTexts(const QString& status, const QString& action) {
  statusLabel_->setText(status);
  actionLabel_->setText(action);
  setAccessibleDescription(status + QStringLiteral(", ") + action);
}

void SystemServiceItem::retranslate() {
  titleLabel_->setText(title_());
  setAccessibleName(titleLabel_->text());
  setArrow(arrow_);
}

}  // namespace veltra
