#pragma once

// One live speed sample of the core: upload and download rate, each with its unit.

#include <QMetaType>
#include <QString>

namespace veltra {

struct Traffic {
  double upload = 0;
  double download = 0;
  QString uploadUnit = QStringLiteral("kb/s");    // "kb/s" or "mb/s"
  QString downloadUnit = QStringLiteral("kb/s");  // "kb/s" or "mb/s"

  // Upload 0, download 0, both "kb/s".
  static Traffic zero() { return Traffic(); }
  bool operator==(const Traffic&) const = default;
};

}  // namespace veltra

Q_DECLARE_METATYPE(veltra::Traffic)
