#pragma once

// Style-sheet rules for a styled control's keyboard focus. The base style draws its focus frame
// over a styled pill as a dark filled box; these rules drop it, and a pill shows a ring of its
// own colours on its edge instead.

#include <QColor>
#include <QString>

namespace veltra::focus_ring {

// No focus frame of the style; the control shows its focus in its own rules (or not at all).
QString noBox(const QString& type = QStringLiteral("QPushButton"));
// No focus frame of the style, and a ring of `color` on the edge while the control has the focus.
// For a pill without a border of its own.
QString ring(const QColor& fill, const QColor& color, const QString& type = QStringLiteral("QPushButton"));
// No focus frame of the style; a control with a border of its own shows the focus in its colour.
QString borderColour(const QColor& color, const QString& type = QStringLiteral("QPushButton"));

}  // namespace veltra::focus_ring
