#pragma once

// The shared colours, as 32-bit ARGB numbers (alpha in the top byte).

#include <QColor>
#include <QtGlobal>

namespace veltra::Colors {

inline constexpr quint32 green = 0xFF25CE64;
inline constexpr quint32 red = 0xFFFF4D56;
inline constexpr quint32 orange = 0xFFFF9F2E;
inline constexpr quint32 white = 0xFFFFFFFF;
inline constexpr quint32 black = 0xFF000000;
inline constexpr quint32 textDark = 0xFF1F1F1F;
inline constexpr quint32 textGrey = 0xFF8A8A8A;
inline constexpr quint32 lightGrey = 0xFFE6E6E6;
inline constexpr quint32 pageBackground = 0xFFF5F6F8;
inline constexpr quint32 sidebar = 0xFF1C1F26;
inline constexpr quint32 sidebarHighlight = 0xFF2E333D;
inline constexpr quint32 buttonGrey = 0xFFB5B5B5;

inline QColor qcolor(quint32 argb) { return QColor::fromRgba(argb); }

}  // namespace veltra::Colors
