#pragma once
// The time and count limits of the running server, in one place: each is a
// named constant, and a test may lower one (never raise it) through its
// test-only environment setting, so that no end-to-end test waits minutes.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "foundation/http/message.h"
#include "foundation/http/upstream.h"

namespace tamblor {

// A session whose last request is this long ago gives up its game
// connections (and their threads); its next request opens new ones.
inline constexpr std::chrono::milliseconds kSessionIdleLimit{std::chrono::minutes(10)};
// At most this many sessions hold open game connections at once; past it the
// least recently used session gives its connections up.
inline constexpr std::size_t kMaxSessionsWithConnections = 64;
// On a stop signal, the log and database queues get this long, in all, to be
// written out.
inline constexpr std::chrono::milliseconds kStopDrainLimit{std::chrono::seconds(5)};

struct ServerLimits {
  // The whole head and body of one browser request.
  std::chrono::milliseconds requestDeadline = kBrowserRequestDeadline;
  // One whole game answer.
  std::chrono::milliseconds answerDeadline = kGameAnswerDeadline;
  std::chrono::milliseconds sessionIdleLimit = kSessionIdleLimit;
  std::size_t maxSessionsWithConnections = kMaxSessionsWithConnections;
  std::chrono::milliseconds stopDrainLimit = kStopDrainLimit;
};

// The test-only settings, in milliseconds.
inline const std::string kRequestDeadlineTestSetting = "TAMBLOR_TEST_REQUEST_DEADLINE_MS";
inline const std::string kAnswerDeadlineTestSetting = "TAMBLOR_TEST_ANSWER_DEADLINE_MS";
inline const std::string kSessionIdleTestSetting = "TAMBLOR_TEST_SESSION_IDLE_MS";
inline const std::string kStopDrainTestSetting = "TAMBLOR_TEST_STOP_DRAIN_MS";

// The default limits, each lowered by its test-only setting when that reads
// as a decimal number of milliseconds above 0 and below the default; any
// other value is ignored.
ServerLimits serverLimitsFrom(const std::function<std::optional<std::string>(const std::string&)>& readSetting);

}  // namespace tamblor
