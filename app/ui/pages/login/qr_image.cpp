/*
 * Encodes the bytes with libqrencode and paints each dark module as a black square on white,
 * inside a light margin two modules wide. The scale is the largest whole number of pixels per
 * module that fits, and at least one.
 */
#include "ui/pages/login/qr_image.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

namespace veltra::login {

QImage qrImage(const QByteArray& data, int pixels) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.constData()), 0,
                        QR_ECLEVEL_H),
      &QRcode_free);
  // A failed encode gives a null image.
  if (!code || code->width <= 0) return {};
  constexpr int kQuiet = 2;
  const int modules = code->width + 2 * kQuiet;
  // Integer division: a 25-module code plus its margin is 29 modules, so 200 pixels gives a scale
  // of 6 and a 174 px image. Fewer pixels than modules still gives 1 px per module, larger than
  // asked.
  const int scale = std::max(1, pixels / modules);
  QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit of each byte marks a dark module; libqrencode uses the other bits for
      // its own flags.
      if (code->data[y * code->width + x] & 1)
        painter.fillRect((x + kQuiet) * scale, (y + kQuiet) * scale, scale, scale, Qt::black);
    }
  }
  return image;
}

}  // namespace veltra::login
