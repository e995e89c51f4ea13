#pragma once
// When the reference-data cache is rebuilt. Two stamp files in the cache
// directory record it: "last_attempt" is written at the start of every
// update, "last_update" after every successful one ("failed" after a failed
// one). A stamp is the printed pair (versionString, UTC time the check
// started), with nothing after it.
//
// An update is due when "last_update" is missing or unreadable, or records
// another version or an update 86400 seconds old or older; it then runs
// unless "last_attempt" records an attempt of this version less than 7200
// seconds ago.
//
// The check runs on a thread of its own at start-up and again for every page
// request; at most one check runs at a time in the process: one started while
// another runs returns at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "data/data_download.h"
#include "data/reference_data.h"
#include "foundation/time.h"

namespace tamblor {

inline constexpr std::chrono::seconds kUpdateAge{86400};
inline constexpr std::chrono::seconds kAttemptPause{7200};

struct CacheStamp {
  std::string version;
  UtcTime time;
};

// The stamp text of a check that started at `time` under this version.
std::string cacheStampText(UtcTime time);
// The stamp of a whole stamp file's text; absent when it is not exactly one
// printed (text, UTC time) pair (a line break after it makes it unreadable).
std::optional<CacheStamp> readCacheStamp(const std::string& text);

// The age as the console shows it: seconds in decimal with up to twelve
// fraction digits, trailing zeros and a trailing point dropped, then "s"
// ("86400s", "1.5s", "-3s").
std::string ageText(std::chrono::nanoseconds age);

// What checkDataFiles decided, for the caller and for tests.
enum class CheckOutcome {
  Current,  // the last update is current: nothing done
  Paused,   // due, but an attempt of this version is too young: nothing done
  Updated,  // an update ran and succeeded
  Failed,   // an update ran and failed ("failed" written)
};

// Where a check reads and writes, and where it downloads from.
struct DataUpdateSetup {
  std::string cacheDirectory = kDataCacheDirectory;
  DataSource source = configuredDataSource();
};

// The schedule decision and, when due, the update, for a check that started
// at `now`. Failures of the update are printed ("Failed to update data
// files: " + text) and give Failed; a failure to create the cache directory,
// to write "last_attempt" or to write "failed" leaves the function.
CheckOutcome checkDataFiles(UtcTime now, const DataUpdateSetup& setup);

// Runs checks one at a time: a check started while another one of the same
// checker runs returns at once.
class DataUpdateChecker {
 public:
  explicit DataUpdateChecker(std::function<DataUpdateSetup()> setup, std::function<UtcTime()> clock = nowUtc);

  // checkDataFiles(clock(), setup()) unless a check is running; absent when
  // it did not run.
  std::optional<CheckOutcome> check();

 private:
  std::function<DataUpdateSetup()> setup_;
  std::function<UtcTime()> clock_;
  std::atomic<bool> running_{false};
};

// The process's check: the configured hosts, "cache/data/", the current UTC
// time. Started at start-up and on every page request.
void dataUpdateCheck();

}  // namespace tamblor
