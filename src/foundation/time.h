#pragma once
// Clock readings used by the logs and records: a UTC time and a local date-time
// with its zone. Their printed text forms live with the printed-form writer.
#include <chrono>
#include <string>

namespace tamblor {

using UtcTime = std::chrono::system_clock::time_point;

struct ZonedTime {
  UtcTime instant;
  int offsetMinutes = 0;  // local time minus UTC
  std::string zoneName;   // e.g. "CET"; empty when the zone has no name
  bool operator==(const ZonedTime&) const = default;
};

UtcTime nowUtc();
ZonedTime nowLocal();
// Milliseconds from `earlier` to `later` as a double.
double elapsedMilliseconds(UtcTime earlier, UtcTime later);

}  // namespace tamblor
