/*
 * Draws the connect button as a rounded pill whose colour, width and label animate between four
 * states, and maps the connection status onto those states. ProgressButton runs three animations:
 * controller_ drives a 0 to 1 colour blend over 500 ms, widthAnimation_ moves currentWidth_ toward
 * the wide or narrow width, and fade_ dims the label host. A state change fades the old label out,
 * and the new state's label fades in only when the colour run ends. ButtonSpinner turns only while
 * it is shown. VpnStatusButton makes one label per state, hands the labels and colours to
 * ProgressButton, and sets their text again on a language change.
 */
#include "ui/pages/home/vpn_status_button.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <algorithm>

#include "generated/l10n.h"
#include "ui/guarded.h"
#include "ui/style/colors.h"
#include "ui/style/design_scale.h"
#include "ui/style/my_text_style.h"

namespace veltra {

// ---- spinner ------------------------------------------------------------------------------

ButtonSpinner::ButtonSpinner(int size, QWidget* parent)
    : QWidget(parent), rotation_(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("connectSpinner"));
  setFixedSize(size, size);
  rotation_->setStartValue(0.0);
  rotation_->setEndValue(360.0);
  rotation_->setDuration(1000);
  // A loop count of -1 repeats without end; showEvent and hideEvent start and stop the loop, so
  // the spinner only turns while visible.
  rotation_->setLoopCount(-1);
  connect(rotation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void ButtonSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal stroke = 3;
  // Insetting by the stroke keeps the 3-wide pen inside the widget.
  const QRectF box = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
  p.setPen(QPen(Colors::qcolor(Colors::spinnerTrackOnFill), stroke));
  p.drawEllipse(box);
  p.setPen(QPen(Colors::qcolor(Colors::white), stroke, Qt::SolidLine, Qt::RoundCap));
  // QPainter angles are in sixteenths of a degree and positive angles run counter-clockwise, so
  // negating the rotation turns the 100-degree arc clockwise.
  const int start = static_cast<int>(-rotation_->currentValue().toDouble() * 16);
  p.drawArc(box, start, 100 * 16);
}

void ButtonSpinner::showEvent(QShowEvent* event) {
  rotation_->start();
  QWidget::showEvent(event);
}

void ButtonSpinner::hideEvent(QHideEvent* event) {
  rotation_->stop();
  QWidget::hideEvent(event);
}

// ---- ProgressButton -----------------------------------------------------------------------

QEasingCurve ProgressButton::colorCurve() {
  // The standard ease-in: cubic Bezier (0.42, 0) (1, 1).
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(1.0, 1.0), QPointF(1.0, 1.0));
  return curve;
}

// The spinner is built without a parent and is moved into childHost_ below. opacity_ is installed
// as labelHost_'s graphics effect, and fade_ animates its "opacity" property.
ProgressButton::ProgressButton(Options options, QWidget* parent)
    : QAbstractButton(parent),
      options_(std::move(options)),
      state_(options_.state),
      controller_(new QVariantAnimation(this)),
      widthAnimation_(new QVariantAnimation(this)),
      currentWidth_(options_.wideWidth),
      spinner_(new ButtonSpinner(options_.spinnerSize)),
      childHost_(new QWidget(this)),
      labelHost_(new QWidget(childHost_)),
      opacity_(new QGraphicsOpacityEffect(labelHost_)),
      fade_(new QPropertyAnimation(opacity_, "opacity", this)) {
  setObjectName(QStringLiteral("progressButton"));
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(options_.height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);

  controller_->setStartValue(0.0);
  controller_->setEndValue(1.0);
  controller_->setDuration(kDurationMs);
  connect(controller_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  // When the colour run ends, the new state's label fades in.
  connect(controller_, &QVariantAnimation::finished, this, guarded([this] { showChild(true); }));

  widthAnimation_->setDuration(kDurationMs);
  widthAnimation_->setStartValue(currentWidth_);
  // With equal start and end values, the width stays at wideWidth until the first state change.
  widthAnimation_->setEndValue(currentWidth_);
  connect(widthAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    currentWidth_ = v.toDouble();
    placeChildren();
    update();
  });

  // The spinner shows with its state at once; only the label waits for the colour.
  childHost_->setAttribute(Qt::WA_TransparentForMouseEvents);
  opacity_->setOpacity(1.0);
  labelHost_->setGraphicsEffect(opacity_);
  fade_->setDuration(kFadeMs);
  connect(fade_, &QPropertyAnimation::finished, this, guarded([this] {
            // Faded out: the label of the state that came takes the place, still invisible.
            if (!childVisible_) showStateChild();
          }));
  auto* labels = new QHBoxLayout(labelHost_);
  labels->setContentsMargins(0, 0, 0, 0);
  labels->setSpacing(0);
  // Each child is moved into labelHost_, so the button's widget tree owns it; only the child of
  // the initial state is visible.
  for (auto& [s, child] : options_.children) {
    child->setParent(labelHost_);
    labels->addWidget(child, 0, Qt::AlignCenter);
    child->setVisible(s == state_);
  }
  // shownState_ tracks which label is visible. It can lag behind state_, which changes first.
  shownState_ = state_;
  auto* row = new QHBoxLayout(childHost_);
  row->setContentsMargins(12, 0, 12, 0);
  row->setSpacing(0);
  spinner_->setParent(childHost_);
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  row->addWidget(labelHost_, 0, Qt::AlignCenter);
  row->addStretch(1);
  // Spacing as wide as the spinner, matched against the spinner on the left, keeps the label
  // centred in the pill while the spinner shows.
  row->addSpacing(options_.spinnerSize);
  spinner_->setVisible(state_ == ButtonState::loading);
  placeChildren();
}

void ProgressButton::setRadius(double radius) {
  options_.radius = radius;
  update();
}

QColor ProgressButton::colorOf(ButtonState s) const {
  const auto it = options_.colors.find(s);
  // A state with no colour given falls back to green.
  return it == options_.colors.end() ? QColor(Colors::qcolor(Colors::green)) : it->second;
}

QColor ProgressButton::backgroundColor() const {
  // Before the first state change there is no run, so the state's own colour is used.
  if (!colorRun_) return colorOf(state_);
  // The linear progress is eased first, then each RGBA channel is blended. For example, an eased t
  // of 0.5 between (0,1,0) and (1,0,0) gives (0.5,0.5,0).
  const double t = colorCurve().valueForProgress(controller_->currentValue().toDouble());
  const QColor& a = colorRun_->first;
  const QColor& b = colorRun_->second;
  auto mix = [t](double x, double y) { return x + (y - x) * t; };
  return QColor::fromRgbF(
      static_cast<float>(mix(a.redF(), b.redF())), static_cast<float>(mix(a.greenF(), b.greenF())),
      static_cast<float>(mix(a.blueF(), b.blueF())), static_cast<float>(mix(a.alphaF(), b.alphaF())));
}

void ProgressButton::setState(ButtonState state) {
  if (state == state_) return;
  const ButtonState old = state_;
  state_ = state;
  startAnimations(old, state);
}

void ProgressButton::startAnimations(ButtonState from, ButtonState to) {
  // The width run restarts from currentWidth_, the width at this moment, so a change in the middle
  // of a run continues from where the pill is.
  controller_->stop();
  const bool narrow = std::find(options_.narrowStates.begin(), options_.narrowStates.end(), to) !=
                      options_.narrowStates.end();
  widthAnimation_->stop();
  widthAnimation_->setStartValue(currentWidth_);
  widthAnimation_->setEndValue(narrow ? options_.narrowWidth : options_.wideWidth);
  // Both ends are state colours, not the colour now drawn, so a change during a run starts from
  // the old state's colour.
  colorRun_ = std::make_pair(colorOf(from), colorOf(to));
  spinner_->setVisible(to == ButtonState::loading);
  // The label shown fades out while the colour runs; the new state's label comes only after it.
  showChild(false);
  controller_->start();
  widthAnimation_->start();
  update();
}

// showChild(true) first swaps in the current state's label, then fades it up from the present
// opacity. showChild(false) fades the label out, and fade_'s finished handler swaps labels once
// childVisible_ is false. If the label is already fully transparent, it swaps at once and starts
// no fade.
void ProgressButton::showChild(bool visible) {
  childVisible_ = visible;
  // A stopped animation does not emit finished, so an interrupted fade never swaps labels late.
  fade_->stop();
  if (visible) showStateChild();
  if (!visible && opacity_->opacity() <= 0.0) {
    showStateChild();
    return;
  }
  fade_->setStartValue(opacity_->opacity());
  fade_->setEndValue(visible ? 1.0 : 0.0);
  fade_->start();
}

void ProgressButton::showStateChild() {
  // Returning early when the current state's label is already shown makes repeated calls harmless.
  if (shownState_ == state_) return;
  for (auto& [s, child] : options_.children) child->setVisible(s == state_);
  shownState_ = state_;
}

QWidget* ProgressButton::shownChild() const {
  const auto it = options_.children.find(shownState_);
  return it == options_.children.end() ? nullptr : it->second;
}

double ProgressButton::childOpacity() const { return opacity_->opacity(); }

QWidget* ProgressButton::currentChild() const {
  const auto it = options_.children.find(state_);
  return it == options_.children.end() ? nullptr : it->second;
}

QRectF ProgressButton::pillRect() const {
  // Never wider than the room the page gives the button.
  const double w = std::min<double>(currentWidth_, width());
  return QRectF((width() - w) / 2.0, 0, w, height());
}

// The children follow the pill, so the spinner and label move inward as the width animates.
void ProgressButton::placeChildren() { childHost_->setGeometry(pillRect().toAlignedRect()); }

void ProgressButton::resizeEvent(QResizeEvent* event) {
  placeChildren();
  QAbstractButton::resizeEvent(event);
}

QSize ProgressButton::sizeHint() const { return {static_cast<int>(options_.wideWidth), options_.height}; }
// The minimum width is three spinner widths, which is 105 with the default spinner size of 35.
QSize ProgressButton::minimumSizeHint() const { return {options_.spinnerSize * 3, options_.height}; }

void ProgressButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF pill = pillRect();
  // Capping the radius at half the height keeps the ends round; for example, a radius of 60 on a
  // 53-high pill becomes 26.5.
  const double radius = std::min(options_.radius, pill.height() / 2.0);
  QColor fill = backgroundColor();
  // darker(110) divides the brightness by 1.1 while the button is held down.
  if (isDown()) fill = fill.darker(110);
  QPainterPath path;
  path.addRoundedRect(pill, radius, radius);
  p.fillPath(path, fill);
  // The focus ring traces the same rounded path, 2 pixels wide.
  if (hasFocus()) {
    p.setPen(QPen(Colors::qcolor(Colors::focusOnFill), 2));
    p.drawPath(path);
  }
}

// ---- VpnStatusButton ----------------------------------------------------------------------

ButtonState VpnStatusButton::stateFor(ClashCoreStatus status) {
  // Every status other than connecting and connected, disconnected and none among them, shows the
  // idle state.
  switch (status) {
    case ClashCoreStatus::connecting:
      return ButtonState::loading;
    case ClashCoreStatus::connected:
      return ButtonState::success;
    default:
      return ButtonState::idle;
  }
}

VpnStatusButton::VpnStatusButton(std::function<void()> onPress, QWidget* parent, ClashCoreStatus status)
    : QWidget(parent), status_(status) {
  setObjectName(QStringLiteral("vpnStatusButton"));
  ProgressButton::Options options;
  for (ButtonState s : {ButtonState::idle, ButtonState::loading, ButtonState::fail, ButtonState::success}) {
    // The labels are made without a parent; ProgressButton takes them over, and labels_ keeps
    // pointers for retranslation.
    auto* label = new QLabel();
    MyTextStyle::medium(Colors::white, 16).apply(label);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(Colors::css(Colors::white)));
    labels_[s] = label;
    options.children[s] = label;
  }
  const QColor green = Colors::qcolor(Colors::green);
  // Only success has a different colour, red; idle, loading and fail all use green.
  options.colors = {{ButtonState::idle, green},
                    {ButtonState::loading, green},
                    {ButtonState::fail, green},
                    {ButtonState::success, Colors::qcolor(Colors::red)}};
  options.radius = DesignScale::w(60);
  // The button starts in this state with colorRun_ empty, so nothing animates until setStatus
  // changes the state.
  options.state = stateFor(status);
  button_ = new ProgressButton(std::move(options), this);
  button_->setObjectName(QStringLiteral("connectButton"));
  // Focusing the connect button focuses the control that takes Space and Enter.
  setFocusProxy(button_);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(button_);
  // An empty onPress connects nothing, so clicks then have no effect beyond the button itself.
  if (onPress) {
    connect(button_, &QAbstractButton::clicked, this, guarded([fn = std::move(onPress)] { fn(); }));
  }
  // The button repaints whenever the design scale announces a change.
  connect(DesignScale::notifier(), SIGNAL(changed()), this, SLOT(update()));
  retranslate();
}

void VpnStatusButton::setStatus(ClashCoreStatus status) {
  // status_ is stored even when the mapped state stays the same, as from disconnected to none,
  // which both map to idle; setState then does nothing.
  status_ = status;
  button_->setState(stateFor(status));
  // The accessible name follows the new state's label at once, though the visible label changes
  // only after the colour run.
  button_->setAccessibleName(currentText());
}

QString VpnStatusButton::currentText() const {
  // The text comes from the label of state_, not from shownChild(), so it can differ from the
  // label still fading out.
  const auto it = labels_.find(button_->state());
  return it == labels_.end() ? QString() : it->second->text();
}

void VpnStatusButton::retranslate() {
  const S s = S::of();
  // All four labels are rewritten, including the labels of states not shown, so a later state
  // change shows text in the current language.
  labels_[ButtonState::idle]->setText(s.startConnect());
  labels_[ButtonState::loading]->setText(s.connecting());
  labels_[ButtonState::fail]->setText(s.connectFail());
  labels_[ButtonState::success]->setText(s.stopConnect());
  button_->setAccessibleName(currentText());
}

void VpnStatusButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

}  // namespace veltra
