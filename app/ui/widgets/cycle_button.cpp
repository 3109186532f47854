/*
 * Builds the pill button: the fill, a pressed shade and the focus ring all come from one colour,
 * and the parent, when given, owns the button.
 */
#include "ui/widgets/cycle_button.h"

#include "ui/guarded.h"
#include "ui/style/colors.h"
#include "ui/style/focus_ring.h"

namespace veltra {

QPushButton* buildCycleBtn(const QString& text, std::function<void()> onPress, std::optional<QColor> fill,
                           QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QStringLiteral("cycleButton"));
  button->setAccessibleName(text);
  button->setCursor(Qt::PointingHandCursor);
  button->setFixedHeight(40);
  // A click leaves no focus ring on the pill; Tab still reaches it.
  button->setFocusPolicy(Qt::TabFocus);
  const QColor color = fill.value_or(Colors::qcolor(Colors::green));
  // The chosen colour also stays on the button as a dynamic property, apart from the style sheet.
  button->setProperty("fillColor", color);
  // The radius of 20 is half the fixed height of 40, which gives fully round ends; darker(115)
  // divides the brightness by 1.15, so a value of 200 becomes about 174 while pressed.
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %3; border: none;"
                                       " border-radius: 20px; padding: 0 22px; font-size: 14px;"
                                       " font-weight: 500; }"
                                       "QPushButton:pressed { background: %2; }")
                            .arg(color.name(QColor::HexArgb), color.darker(115).name(QColor::HexArgb),
                                 Colors::css(Colors::white)) +
                        focus_ring::ring(color, color.darker(150)));
  if (onPress) {
    // The handler is bound with the button as context, so the connection ends when the button is
    // destroyed; without onPress the button is left unconnected.
    QObject::connect(button, &QPushButton::clicked, button, guarded([fn = std::move(onPress)] { fn(); }));
  }
  return button;
}

}  // namespace veltra
