#pragma once

// A QR code (libqrencode, 8-bit mode) drawn black on white with QPainter.

#include <QByteArray>
#include <QImage>

namespace veltra::login {

// A square picture of about `pixels` per side with a quiet zone of two modules; a null image
// when the text does not fit a QR code. Error correction level H.
QImage qrImage(const QByteArray& data, int pixels);

}  // namespace veltra::login
