#pragma once

// The flags of the node list: the bundled flag of a country code, or a neutral one.

#include <QPixmap>
#include <QSize>
#include <QString>

#include <optional>
#include <string>

namespace veltra {

namespace Flags {
// The bundled flag of a country code, or none ("uk" is the flag of GB).
std::optional<QString> resourceFor(const std::optional<std::string>& area);
// The area's flag, or the neutral flag with the code written on it for an unknown code.
// Null for "auto" and an empty or absent area (no flag is shown).
QPixmap pixmap(const std::optional<std::string>& area, QSize size, qreal devicePixelRatio = 1.0);
}  // namespace Flags

}  // namespace veltra
