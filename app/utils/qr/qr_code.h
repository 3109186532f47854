#pragma once

// QR codes through libqrencode, drawn with QPainter.

#include <QByteArray>
#include <QImage>

#include <optional>
#include <vector>

namespace veltra {

enum class QrLevel { L, M, Q, H };

struct QrMatrix {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // row by row
  bool at(int x, int y) const { return x >= 0 && y >= 0 && x < size && y < size && dark[y * size + x]; }
};

// Encodes bytes (8-bit mode, any content); none when the text does not fit a QR code.
std::optional<QrMatrix> encodeQr(const QByteArray& data, QrLevel level);

struct QrStyle {
  bool rounded = false;  // round modules that join their dark neighbours
  int quietModules = 2;  // white border, in modules
  QImage icon;           // drawn in the middle at a fifth of the code's size when not null
};

// Draws the code, black on white, into a square picture of `pixels` per side.
QImage renderQr(const QrMatrix& matrix, int pixels, const QrStyle& style);

}  // namespace veltra
