/*
 * Builds the limits the server runs with by starting from the built-in defaults and passing four
 * of the durations through a reader of text settings, which can shorten them.
 */
#include "server/server_limits.h"

#include "foundation/printed_form.h"

namespace tamblor {

namespace {

std::chrono::milliseconds lowered(const std::function<std::optional<std::string>(const std::string&)>& readSetting,
                                  const std::string& name, std::chrono::milliseconds limit) {
  std::optional<std::string> setting = readSetting(name);
  if (!setting) return limit;
  std::optional<std::int64_t> value = maybeRead<std::int64_t>(*setting);
  // The default is itself the ceiling: against 5000 ms, "200" gives 200, while "0", "-1" and
  // "5000" leave 5000.
  if (!value || *value <= 0 || *value >= limit.count()) return limit;
  return std::chrono::milliseconds(*value);
}

}  // namespace

ServerLimits serverLimitsFrom(const std::function<std::optional<std::string>(const std::string&)>& readSetting) {
  ServerLimits limits;
  // An empty std::function would throw when called, so without a reader the defaults stand.
  if (!readSetting) return limits;
  limits.requestDeadline = lowered(readSetting, kRequestDeadlineTestSetting, limits.requestDeadline);
  limits.answerDeadline = lowered(readSetting, kAnswerDeadlineTestSetting, limits.answerDeadline);
  limits.sessionIdleLimit = lowered(readSetting, kSessionIdleTestSetting, limits.sessionIdleLimit);
  limits.stopDrainLimit = lowered(readSetting, kStopDrainTestSetting, limits.stopDrainLimit);
  return limits;
}

}  // namespace tamblor
