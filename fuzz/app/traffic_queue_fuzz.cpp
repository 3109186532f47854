// The stored queue of usage reports, read at start, pruned by age and signed for sending.

#include <cstddef>
#include <cstdint>
#include <string>

#include <QString>

#include "fuzz_check.h"
#include "services/traffic_monitor_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using Service = veltra::TrafficMonitorService;
  std::vector<Service::Report> queue;
  std::size_t dropped = 0;
  try {
    queue = Service::readStoredQueue(text, &dropped);
  } catch (const std::exception&) {
    return 0;  // unreadable: the queue starts empty
  }
  for (const auto& report : queue) FUZZ_CHECK(report.is_object());

  const std::int64_t now = 1'750'000'000'000;
  std::vector<Service::Report> kept;
  try {
    kept = Service::pruneTrafficQueue(queue, now);
  } catch (const std::exception&) {
    return 0;
  }
  FUZZ_CHECK(kept.size() <= queue.size());
  for (const auto& report : kept) {
    const QString sign = Service::buildTrafficSign(report, QStringLiteral("token"), 42);
    FUZZ_CHECK(!sign.isEmpty());
  }
  return 0;
}
