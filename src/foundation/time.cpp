#include "foundation/time.h"

#include <ctime>

namespace tamblor {

UtcTime nowUtc() { return std::chrono::system_clock::now(); }

ZonedTime nowLocal() {
  ZonedTime zoned;
  zoned.instant = nowUtc();
  std::time_t seconds = std::chrono::system_clock::to_time_t(zoned.instant);
  std::tm local{};
  localtime_r(&seconds, &local);
  zoned.offsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
  zoned.zoneName = local.tm_zone ? local.tm_zone : "";
  return zoned;
}

double elapsedMilliseconds(UtcTime earlier, UtcTime later) {
  return std::chrono::duration<double, std::milli>(later - earlier).count();
}

}  // namespace tamblor
