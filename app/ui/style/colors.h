#pragma once

// The shared colours, as 32-bit ARGB numbers (alpha in the top byte). The views take every colour
// from here, named for what it is used for.

#include <QColor>
#include <QString>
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

// Texts.
inline constexpr quint32 alertMessageText = 0xFF4A4A4A;
inline constexpr quint32 choiceDescriptionText = 0xFFA8A8A8;
inline constexpr quint32 messageTitleText = 0xFF1F2329;
inline constexpr quint32 messageBodyText = 0xFF8A9099;

// Cards, borders and pressed or hovered surfaces.
inline constexpr quint32 cardBorder = 0xFFE3E5E8;
inline constexpr quint32 messageCardHover = 0xFFF4F6F8;
inline constexpr quint32 outlinedBorder = 0xFFD0D3D8;
inline constexpr quint32 outlinedPressed = 0xFFF0F1F3;
inline constexpr quint32 iconButtonPressed = 0xFFF0F0F0;
inline constexpr quint32 alertButtonHover = 0xFFEEF9F2;

// The purchase buttons: the account page's and the home page's renewal pill.
inline constexpr quint32 purchaseGold = 0xFFFFC53D;
inline constexpr quint32 purchaseGoldText = 0xFF3A2A00;
inline constexpr quint32 purchaseGoldPressed = 0xFFE6A800;
inline constexpr quint32 renewalGold = 0xFFFFC83D;
inline constexpr quint32 renewalGoldText = 0xFF5A3A00;
inline constexpr quint32 renewalGoldPressed = 0xFFF0B72A;
inline constexpr quint32 goldFocusRing = 0xFFB7860B;

// The side bar.
inline constexpr quint32 sidebarIcon = 0xFF9AA0AC;
inline constexpr quint32 sidebarEntryHover = 0x0EFFFFFF;
inline constexpr quint32 sidebarToggleHover = 0x14FFFFFF;
inline constexpr quint32 sidebarDivider = 0x24FFFFFF;

// Shades laid over what is below them.
inline constexpr quint32 iconButtonHover = 0x11000000;
inline constexpr quint32 rowHover = 0x08000000;
inline constexpr quint32 rowFocus = 0x0C000000;
inline constexpr quint32 switchFocusRing = 0x3C000000;
inline constexpr quint32 flagFrame = 0x28000000;
inline constexpr quint32 dialogScrim = 0x80000000;
inline constexpr quint32 qrCodeVeil = 0xAA000000;
inline constexpr quint32 loadingScrim = 0x28000000;
inline constexpr quint32 loadingBubble = 0xBE000000;
inline constexpr quint32 toastBackground = 0xE11E1E1E;
inline constexpr quint32 closeOnScrimFocus = 0x33FFFFFF;
inline constexpr quint32 spinnerTrackOnFill = 0x46FFFFFF;
inline constexpr quint32 focusOnFill = 0xA0FFFFFF;

inline QColor qcolor(quint32 argb) { return QColor::fromRgba(argb); }

// The colour as style sheets write it ("#AARRGGBB").
inline QString css(quint32 argb) { return qcolor(argb).name(QColor::HexArgb); }

}  // namespace veltra::Colors
