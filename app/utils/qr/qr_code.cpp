/*
 * Turns bytes into a grid of QR modules with libqrencode and paints that grid with QPainter.
 * encodeQr copies the library's module bytes into a QrMatrix and frees the library's result before
 * returning. renderQr reads the matrix only through at(), so a neighbour outside the grid counts
 * as light.
 */
#include "utils/qr/qr_code.h"

#include <QPainter>
#include <QPainterPath>

#include <qrencode.h>

namespace veltra {

std::optional<QrMatrix> encodeQr(const QByteArray& data, QrLevel level) {
  QRecLevel rec = QR_ECLEVEL_L;
  switch (level) {
    case QrLevel::L:
      rec = QR_ECLEVEL_L;
      break;
    case QrLevel::M:
      rec = QR_ECLEVEL_M;
      break;
    case QrLevel::Q:
      rec = QR_ECLEVEL_Q;
      break;
    case QrLevel::H:
      rec = QR_ECLEVEL_H;
      break;
  }
  // Version 0 lets the library choose the smallest symbol that holds the data; a null result, for
  // data too long at the chosen level, becomes nothing.
  QRcode* code = QRcode_encodeData(static_cast<int>(data.size()),
                                   reinterpret_cast<const unsigned char*>(data.constData()), 0, rec);
  if (code == nullptr) {
    return std::nullopt;
  }
  QrMatrix matrix;
  matrix.size = code->width;
  matrix.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  for (int i = 0; i < code->width * code->width; ++i) {
    // Only the low bit of each library byte marks a dark module; its other bits hold the library's
    // own flags.
    matrix.dark[static_cast<std::size_t>(i)] = (code->data[i] & 1) != 0;
  }
  QRcode_free(code);
  return matrix;
}

QImage renderQr(const QrMatrix& matrix, int pixels, const QrStyle& style) {
  QImage image(pixels, pixels, QImage::Format_RGB32);
  image.fill(Qt::white);
  if (matrix.size <= 0 || pixels <= 0) {
    return image;
  }
  // Example: 21 modules, 2 quiet modules and 250 pixels give total 25, a 10-pixel unit and the
  // grid starting 20 pixels in.
  const int total = matrix.size + 2 * style.quietModules;
  const double unit = static_cast<double>(pixels) / total;
  const double origin = style.quietModules * unit;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, style.rounded);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  QPainterPath path;
  // Winding fill merges overlapping rounded cells and bridges into one shape instead of letting
  // overlaps cancel out as holes.
  path.setFillRule(Qt::WindingFill);
  for (int y = 0; y < matrix.size; ++y) {
    for (int x = 0; x < matrix.size; ++x) {
      if (!matrix.at(x, y)) {
        continue;
      }
      const QRectF cell(origin + x * unit, origin + y * unit, unit, unit);
      if (!style.rounded) {
        path.addRect(cell);
        continue;
      }
      path.addRoundedRect(cell, unit * 0.5, unit * 0.5);
      // Bridges to the right and downward neighbours keep joined modules smooth.
      if (matrix.at(x + 1, y)) {
        // Each bridge runs from this cell's centre to the neighbour's centre, filling the corner
        // gaps that two rounded cells leave between them.
        path.addRect(QRectF(cell.center().x(), cell.top(), unit, unit));
      }
      if (matrix.at(x, y + 1)) {
        path.addRect(QRectF(cell.left(), cell.center().y(), unit, unit));
      }
    }
  }
  painter.drawPath(path);
  if (!style.icon.isNull()) {
    // The icon side is a fifth of the code itself, quiet zone excluded, and a white rounded plate
    // half a module wider on each side clears the modules under it.
    const double side = matrix.size * unit / 5.0;
    const QRectF box(pixels / 2.0 - side / 2.0, pixels / 2.0 - side / 2.0, side, side);
    const double pad = unit * 0.5;
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(box.adjusted(-pad, -pad, pad, pad), pad * 2, pad * 2);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(box, style.icon);
  }
  painter.end();
  return image;
}

}  // namespace veltra
