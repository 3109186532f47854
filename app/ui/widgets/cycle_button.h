#pragma once

// The rounded button of the screens and dialogs: 40 high, fully rounded ends, white label.

#include <QColor>
#include <QPushButton>
#include <QString>

#include <functional>
#include <optional>

namespace veltra {

// Green when no fill is given. A press calls onPress.
QPushButton* buildCycleBtn(const QString& text, std::function<void()> onPress,
                           std::optional<QColor> fill = std::nullopt, QWidget* parent = nullptr);

}  // namespace veltra
