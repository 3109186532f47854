// A "/traffic" frame of the core's controller as the traffic monitor reads it.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <QString>
#include <QStringDecoder>

#include "fuzz_check.h"
#include "services/traffic_monitor_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(QByteArrayView(data, static_cast<qsizetype>(size)));
  if (decoder.hasError()) return 0;  // the monitor refuses such a frame before reading it
  try {
    const veltra::Traffic t = veltra::TrafficMonitorService::readTrafficFrame(text);
    FUZZ_CHECK(std::isfinite(t.upload) && std::isfinite(t.download));
    FUZZ_CHECK(t.uploadUnit == QLatin1String("kb/s") || t.uploadUnit == QLatin1String("mb/s"));
    FUZZ_CHECK(t.downloadUnit == QLatin1String("kb/s") || t.downloadUnit == QLatin1String("mb/s"));
  } catch (const std::exception&) {
    // Logged as a traffic parse error; the last figures stay.
  }
  return 0;
}
