#pragma once

// The connect button: an animated state button (ProgressButton) whose colour and width change
// over 500 ms between its states, and VpnStatusButton, which maps the connection status onto it.

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QVariantAnimation>

#include <functional>
#include <map>
#include <vector>

#include "channel/clash_core_client.h"

class QLabel;
class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace veltra {

enum class ButtonState { idle, loading, success, fail };

// A white arc turning on the button's colour.
class ButtonSpinner : public QWidget {
  Q_OBJECT

 public:
  ButtonSpinner(int size, QWidget* parent = nullptr);
  QVariantAnimation* rotation() const { return rotation_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QVariantAnimation* rotation_;
};

class ProgressButton : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kDurationMs = 500;
  static constexpr int kFadeMs = 250;

  struct Options {
    std::map<ButtonState, QWidget*> children;  // the button takes them
    std::map<ButtonState, QColor> colors;
    ButtonState state = ButtonState::idle;
    double narrowWidth = 300;
    double wideWidth = 400;
    double radius = 26;
    int height = 53;
    int spinnerSize = 35;
    std::vector<ButtonState> narrowStates{ButtonState::loading};
  };

  explicit ProgressButton(Options options, QWidget* parent = nullptr);

  ButtonState state() const { return state_; }
  // An unchanged state does nothing; a change restarts the animations from the beginning.
  void setState(ButtonState state);
  void setRadius(double radius);

  // The colour animation's value once there is one, else the state's colour.
  QColor backgroundColor() const;
  // The animated width before it is capped to the space the button has.
  double currentWidth() const { return currentWidth_; }
  // The drawn pill: the current width, never wider than the widget.
  QRectF pillRect() const;
  // The label's opacity (0 while the colour changes, 1 once it has).
  double childOpacity() const;
  QWidget* currentChild() const;
  // The label in the button now: the old state's while it fades out, then the current state's.
  QWidget* shownChild() const;
  ButtonSpinner* spinner() const { return spinner_; }

  // Tests drive these with setCurrentTime.
  QVariantAnimation* controller() const { return controller_; }
  QVariantAnimation* widthAnimation() const { return widthAnimation_; }
  QPropertyAnimation* fadeAnimation() const { return fade_; }
  // Ease-in, as the colour runs.
  static QEasingCurve colorCurve();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void startAnimations(ButtonState from, ButtonState to);
  void showChild(bool visible);
  void showStateChild();
  void placeChildren();
  QColor colorOf(ButtonState s) const;

  Options options_;
  ButtonState state_;
  QVariantAnimation* controller_;
  std::optional<std::pair<QColor, QColor>> colorRun_;  // none until the first change
  QVariantAnimation* widthAnimation_;
  double currentWidth_;
  ButtonSpinner* spinner_;
  QWidget* childHost_;
  QWidget* labelHost_;
  ButtonState shownState_;
  QGraphicsOpacityEffect* opacity_;
  QPropertyAnimation* fade_;
  bool childVisible_ = true;
};

class VpnStatusButton : public QWidget {
  Q_OBJECT

 public:
  // Built in the state of `status`, with nothing animated until the status first changes.
  explicit VpnStatusButton(std::function<void()> onPress, QWidget* parent = nullptr,
                           ClashCoreStatus status = ClashCoreStatus::disconnected);

  void setStatus(ClashCoreStatus status);
  ClashCoreStatus status() const { return status_; }
  static ButtonState stateFor(ClashCoreStatus status);
  ProgressButton* button() const { return button_; }
  QString currentText() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();

  ProgressButton* button_;
  std::map<ButtonState, QLabel*> labels_;
  ClashCoreStatus status_ = ClashCoreStatus::none;
};

}  // namespace veltra
