#include "ui/style/design_scale.h"

#include <algorithm>

namespace veltra {

namespace {
QSize& size() {
  static QSize s(500, 700);
  return s;
}
DesignScaleNotifier& notifierObject() {
  static DesignScaleNotifier n;
  return n;
}
}  // namespace

void DesignScale::setWindowSize(QSize s) {
  if (s.isEmpty() || s == size()) {
    return;
  }
  size() = s;
  Q_EMIT notifierObject().changed();
}

QSize DesignScale::windowSize() { return size(); }
double DesignScale::widthFactor() { return size().width() / kDesignWidth; }
double DesignScale::heightFactor() { return size().height() / kDesignHeight; }
double DesignScale::w(double u) { return u * widthFactor(); }
double DesignScale::h(double u) { return u * heightFactor(); }

double DesignScale::font(double u) {
  // Scaled sizes under 16 px are mapped linearly from [6, 16] onto [12, 16] (12 below), so they
  // stay readable and a 14-unit text still stays smaller than a 24-unit one.
  const double scaled = u * widthFactor();
  if (scaled >= kMinFontPx + 4) {
    return scaled;
  }
  const double lifted = kMinFontPx + std::max(0.0, scaled - kMinFontPx / 2) * (4.0 / (kMinFontPx / 2 + 4));
  return std::max(scaled, lifted);
}

QObject* DesignScale::notifier() { return &notifierObject(); }

}  // namespace veltra
