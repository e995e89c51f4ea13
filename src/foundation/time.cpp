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
  // A zone without an abbreviation of its own is called by its offset in the
  // zone data ("+04", "-0330"): that is no name, so the time is shown with
  // its offset in full ("+0400").
  std::string name = local.tm_zone ? local.tm_zone : "";
  bool calledByOffset = !name.empty() && (name.front() == '+' || name.front() == '-');
  zoned.zoneName = calledByOffset ? "" : name;
  return zoned;
}

double elapsedMilliseconds(UtcTime earlier, UtcTime later) {
  return std::chrono::duration<double, std::milli>(later - earlier).count();
}

}  // namespace tamblor
