#pragma once

// Sizes given against the 980 x 600 design, mapped to the window: widths and fonts by the
// window's width / 980, heights by its height / 600. At the fixed 500 x 700 window the width
// factor is about 0.51, which would make most texts 6 to 8 px: fonts never go below 12 px, and
// larger design fonts keep their order above that floor.

#include <QObject>
#include <QSize>

namespace veltra {

class DesignScale {
 public:
  static constexpr double kDesignWidth = 980.0;
  static constexpr double kDesignHeight = 600.0;
  static constexpr double kMinFontPx = 12.0;

  static void setWindowSize(QSize size);
  static QSize windowSize();

  static double widthFactor();
  static double heightFactor();

  // Design units to logical pixels.
  static double w(double designUnits);
  static double h(double designUnits);
  static double font(double designUnits);
  static int wi(double designUnits) { return qRound(w(designUnits)); }
  static int hi(double designUnits) { return qRound(h(designUnits)); }

  // Emits changed() after every size change.
  static QObject* notifier();
};

class DesignScaleNotifier : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void changed();
};

}  // namespace veltra
