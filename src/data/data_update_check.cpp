/*
 * Keeps a directory of cached data files fresh, using two small stamp files to remember what
 * earlier checks did. A check reads "last_update" to see whether a refresh is due, then
 * "last_attempt" to see whether one was tried too recently, and writes both around the download.
 * The decision functions take the time as an argument and touch no files; checkDataFiles does the
 * reading, writing and console output. DataUpdateChecker guards that with an atomic flag, and
 * dataUpdateCheck holds the checker that its callers share.
 */
#include "data/data_update_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "data/reference_data.h"
#include "foundation/console.h"
#include "foundation/data_dirs.h"
#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/util.h"

namespace tamblor {
namespace {

// No stamp is longer than this; a longer file is no stamp and is not read on.
constexpr std::size_t kLongestStamp = 4096;

// The whole text of a stamp file; absent when it is missing, cannot be read
// or is too long for a stamp (all make the stamp count as unreadable).
std::optional<std::string> readStampFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // The test follows the append, so the text can pass the limit by at most one buffer before
    // reading stops; exactly 4096 bytes are still accepted.
    if (text.size() > kLongestStamp) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

std::optional<CacheStamp> readStampAt(const std::string& path) {
  std::optional<std::string> text = readStampFile(path);
  if (!text) return std::nullopt;
  return readCacheStamp(*text);
}

struct Due {
  bool due = true;
  std::optional<std::chrono::nanoseconds> age;  // absent: no readable last update
};

Due updateDue(UtcTime now, const std::optional<CacheStamp>& lastUpdate) {
  if (!lastUpdate) return Due{true, std::nullopt};
  const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastUpdate->time);
  // The comparison is strict: an age of exactly 86400 s is due. A stamp later than now has a
  // negative age and so counts as current.
  const bool current = lastUpdate->version == versionString && age < kUpdateAge;
  return Due{!current, age};
}

bool attemptAllowed(UtcTime now, const std::optional<CacheStamp>& lastAttempt) {
  if (!lastAttempt) return true;
  return !(lastAttempt->version == versionString && now - lastAttempt->time < kAttemptPause);
}

}  // namespace

std::string cacheStampText(UtcTime time) { return printed(std::pair<std::string, UtcTime>(versionString, time)); }

std::optional<CacheStamp> readCacheStamp(const std::string& text) {
  auto pair = maybeRead<std::pair<std::string, UtcTime>>(text);
  if (!pair) return std::nullopt;
  return CacheStamp{std::move(pair->first), pair->second};
}

std::string ageText(std::chrono::nanoseconds age) {
  const bool negative = age.count() < 0;
  // The magnitude as unsigned nanoseconds, also for the most negative count.
  const auto count = static_cast<unsigned long long>(age.count());
  // Unsigned subtraction wraps, so a count of -3000000000 gives 3000000000.
  const unsigned long long magnitude = negative ? 0ULL - count : count;
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 1000000000ULL);
  std::string fraction = std::to_string(magnitude % 1000000000ULL);
  // Restores the leading zeros that to_string drops: for 1050000000 ns the remainder 50000000
  // becomes "050000000", and the result is "1.05s".
  fraction.insert(0, 9 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text + "s";
}

CheckOutcome checkDataFiles(UtcTime now, const DataUpdateSetup& setup) {
  const std::string& directory = setup.cacheDirectory;
  const std::string lastUpdatePath = directory + "last_update";
  const std::string lastAttemptPath = directory + "last_attempt";

  const Due due = updateDue(now, readStampAt(lastUpdatePath));
  if (!due.due) return CheckOutcome::Current;
  if (!attemptAllowed(now, readStampAt(lastAttemptPath))) return CheckOutcome::Paused;

  consoleLine(due.age ? "Updating data files... [" + ageText(*due.age) + " old]" : "Downloading data files...");
  // On a fresh installation the directory is not there yet.
  createDirectories(directory);
  // Written before the download, so an update that fails or is killed still holds off the next one
  // for the pause.
  writeCacheFile(directory, "last_attempt", cacheStampText(now));
  try {
    updateDataFiles(setup.source, directory);
    writeCacheFile(directory, "last_update", cacheStampText(now));
    consoleLine("Data files updated.");
    return CheckOutcome::Updated;
  } catch (...) {
    consoleLine("Failed to update data files: " + errorText(std::current_exception()));
  }
  // This text is no printed pair, so readCacheStamp gives nothing for it: the next check finds an
  // update due, but waits until last_attempt is old enough.
  writeCacheFile(directory, "last_update", "failed");
  return CheckOutcome::Failed;
}

DataUpdateChecker::DataUpdateChecker(std::function<DataUpdateSetup()> setup, std::function<UtcTime()> clock)
    : setup_(std::move(setup)), clock_(std::move(clock)) {}

std::optional<CheckOutcome> DataUpdateChecker::check() {
  // A check turned away here returns before Release exists, so it cannot clear the flag of the one
  // that is running.
  if (running_.exchange(true)) return std::nullopt;
  struct Release {
    std::atomic<bool>& running;
    ~Release() { running.store(false); }
  } release{running_};
  return checkDataFiles(clock_(), setup_());
}

void dataUpdateCheck() {
  // Initialized once even when threads race here, so all callers share one running flag.
  static DataUpdateChecker checker([] { return DataUpdateSetup{}; });
  checker.check();
}

}  // namespace tamblor
