/*
 * Runs the data file check against a temporary cache directory, a fake download and a fixed time,
 * so the schedule is tested to the second without network or waiting. Two stamp files steer it:
 * last_update and last_attempt hold a program version with a time, and last_update holds "failed"
 * after a failed update. The fixture's tests prepare these files, run the check, and compare its
 * outcome with the stamps, console lines and download count it leaves. The final test holds one
 * download open to show that overlapping checks return at once.
 */
#include "data/data_update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/util.h"
#include "support/console_capture.h"
#include "support/fake_data_host.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;

const DataHosts kHosts{"http://r/", "http://t/", "http://u/", "http://b/"};

// A moment with a fraction of a second, as the clock gives them.
UtcTime at(std::chrono::nanoseconds sinceEpoch) { return UtcTime(sinceEpoch); }
// The quarter second shows that stamps and ages keep fractions instead of being cut to whole
// seconds.
const UtcTime kNow = at(1700000000s + 250ms);

// Builds a stamp for a version of the test's choice, while cacheStampText writes the program's own
// version.
std::string stampOf(const std::string& version, UtcTime time) {
  return printed(std::pair<std::string, UtcTime>(version, time));
}

// Serves the sample sources from the mirror addresses and counts downloads.
struct SampleDownload {
  // Copies of this object share one counter through the pointer, so the fixture sees downloads
  // made by the copy inside a DataSource.
  std::shared_ptr<std::atomic<int>> downloads = std::make_shared<std::atomic<int>>(0);
  std::string operator()(const std::string& address) const {
    // Counted before the address is looked up, so a refused address counts too.
    ++*downloads;
    // Mirror addresses alone are answered. A request to a publisher throws, which would turn an
    // unexpected fallback into a failed check.
    for (const std::string& file : dataSourceFileNames()) {
      if (address == dataSourceAddresses(kHosts, file).mirror) return testing::sampleDataSources().at(file);
    }
    throw UserError("unexpected address " + address);
  }
};

class DataUpdateCheck : public ::testing::Test {
 protected:
  DataUpdateSetup setup() const { return DataUpdateSetup{directory(), DataSource(kHosts, download_)}; }
  std::string directory() const { return dir_.path() + "/cache/data/"; }
  std::string path(const std::string& name) const { return directory() + name; }
  // Without a text the directory is made but no file is written. An empty string writes an empty
  // file, so a missing stamp and an empty one are different cases.
  void write(const std::string& name, const std::optional<std::string>& text) {
    std::filesystem::create_directories(directory());
    if (text) testing::writeFileText(path(name), *text);
  }
  std::string read(const std::string& name) const { return testing::readFileText(path(name)); }
  // The console lines without the downloads' own.
  std::vector<std::string> scheduleLines() const {
    std::vector<std::string> lines;
    for (const auto& line : console_.lines()) {
      if (line == "Downloading data files..." || line.starts_with("Updating data files...") ||
          line.starts_with("Data files updated.") || line.starts_with("Failed to update data files: ")) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  testing::TempDir dir_;
  testing::ConsoleCapture console_;
  SampleDownload download_;
};

TEST_F(DataUpdateCheck, ScheduleTable) {
  const std::string other = "tamblor/2.23";
  struct Case {
    std::string name;
    std::optional<std::string> lastUpdate;
    std::optional<std::string> lastAttempt;
    CheckOutcome expected;
    std::string announcement;  // the first console line of an update
  };
  // A stamp of this version is current while its age is below 86400 s: 86399 s gives Current,
  // 86400 s an update. A stamp of another version makes an update due at once. When one is due, an
  // attempt by this version less than 7200 s ago gives Paused; an attempt by another version does
  // not. Future stamps have negative ages and so fall below both limits. The announcement shows an
  // age only if last_update could be read.
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, std::nullopt, CheckOutcome::Updated, "Downloading data files..."},
      {"a day less a second", stampOf(versionString, kNow - 86399s), std::nullopt, CheckOutcome::Current, ""},
      {"a day", stampOf(versionString, kNow - 86400s), std::nullopt, CheckOutcome::Updated,
       "Updating data files... [86400s old]"},
      {"a day and a quarter second", stampOf(versionString, kNow - 86400s - 250ms), std::nullopt, CheckOutcome::Updated,
       "Updating data files... [86400.25s old]"},
      {"another version a minute ago", stampOf(other, kNow - 60s), stampOf(versionString, kNow - 7201s),
       CheckOutcome::Updated, "Updating data files... [60s old]"},
      {"another version, attempt of this one a minute ago", stampOf(other, kNow - 60s),
       stampOf(versionString, kNow - 60s), CheckOutcome::Paused, ""},
      {"another version, attempt of another one a minute ago", stampOf(other, kNow - 60s), stampOf(other, kNow - 60s),
       CheckOutcome::Updated, "Updating data files... [60s old]"},
      {"failed, attempt 7199 s ago", "failed", stampOf(versionString, kNow - 7199s), CheckOutcome::Paused, ""},
      {"failed, attempt 7200 s ago", "failed", stampOf(versionString, kNow - 7200s), CheckOutcome::Updated,
       "Downloading data files..."},
      {"stamp with a line break", stampOf(versionString, kNow - 10s) + "\n", std::nullopt, CheckOutcome::Updated,
       "Downloading data files..."},
      {"attempt stamp with a line break", "failed", stampOf(versionString, kNow - 10s) + "\n", CheckOutcome::Updated,
       "Downloading data files..."},
      {"a stamp from the future is current", stampOf(versionString, kNow + 100s), std::nullopt, CheckOutcome::Current,
       ""},
      {"another version from the future", stampOf(other, kNow + 100s), std::nullopt, CheckOutcome::Updated,
       "Updating data files... [-100s old]"},
      {"an attempt from the future pauses", "failed", stampOf(versionString, kNow + 100s), CheckOutcome::Paused, ""},
      {"no stamp at all", "", "garbage", CheckOutcome::Updated, "Downloading data files..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stamps and data files from the previous case would otherwise influence this one.
    std::filesystem::remove_all(directory());
    write("last_update", c.lastUpdate);
    write("last_attempt", c.lastAttempt);
    console_.clear();
    *download_.downloads = 0;

    EXPECT_EQ(checkDataFiles(kNow, setup()), c.expected);
    if (c.expected == CheckOutcome::Updated) {
      EXPECT_EQ(scheduleLines(), (std::vector<std::string>{c.announcement, "Data files updated."}));
      // One download for each of the eight source files; more would mean that a mirror's answer
      // was not accepted.
      EXPECT_EQ(*download_.downloads, 8);
      // both stamps hold the time the check started
      EXPECT_EQ(read("last_update"), stampOf(versionString, kNow));
      EXPECT_EQ(read("last_attempt"), stampOf(versionString, kNow));
    } else {
      // A check that does not update must leave no trace: no console line, no download, and a
      // last_attempt file neither created nor rewritten.
      EXPECT_TRUE(console_.lines().empty());
      EXPECT_EQ(*download_.downloads, 0);
      EXPECT_EQ(std::filesystem::exists(path("last_attempt")), c.lastAttempt.has_value());
      if (c.lastAttempt) {
        EXPECT_EQ(read("last_attempt"), *c.lastAttempt);
      }
    }
  }
}

TEST_F(DataUpdateCheck, AFailedUpdateWritesFailedAndPausesTheNextAttempt) {
  // Every address fails here, so the first source file is tried at the mirror, then at the
  // publisher, and the update stops there. The mirror's error becomes a line of its own, and the
  // publisher's ends up in the final message.
  DataUpdateSetup failing{directory(), DataSource(kHosts, [](const std::string& address) -> std::string {
                            throw UserError("no route to " + address);
                          })};
  EXPECT_EQ(checkDataFiles(kNow, failing), CheckOutcome::Failed);
  EXPECT_EQ(read("last_update"), "failed");
  EXPECT_EQ(read("last_attempt"), stampOf(versionString, kNow));
  const auto lines = console_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Downloading data files...");
  EXPECT_EQ(lines[1],
            "load_data_file exception: user error (no route to "
            "http://r/tamblor/files/data-mirror/itemdescs.txt)");
  EXPECT_EQ(lines[2], "Failed to update data files: user error (no route to http://t/src/data/itemdescs.txt)");

  console_.clear();
  // The pause is counted from the failed attempt. A paused check does not move the attempt stamp,
  // so asking at 7199 s does not delay the update at 7200 s.
  EXPECT_EQ(checkDataFiles(kNow + 7199s, setup()), CheckOutcome::Paused);
  EXPECT_EQ(checkDataFiles(kNow + 7200s, setup()), CheckOutcome::Updated);
  EXPECT_EQ(read("last_update"), stampOf(versionString, kNow + 7200s));
}

TEST_F(DataUpdateCheck, TheCacheDirectoryIsCreatedWhenMissing) {
  ASSERT_FALSE(std::filesystem::exists(dir_.file("cache")));
  EXPECT_EQ(checkDataFiles(kNow, setup()), CheckOutcome::Updated);
  EXPECT_TRUE(std::filesystem::exists(path("items")));
}

TEST_F(DataUpdateCheck, AnUnwritableAttemptStampLeavesTheCheckWithoutDownloading) {
  // A plain file in place of the directory makes writing the attempt stamp fail. The stamp is
  // written before the first download, so the exception leaves the check with nothing fetched. The
  // announcement comes earlier still and is already printed.
  testing::writeFileText(dir_.file("cache"), "a file where the directory should be");
  EXPECT_ANY_THROW(checkDataFiles(kNow, setup()));
  EXPECT_EQ(*download_.downloads, 0);
  EXPECT_EQ(scheduleLines(), (std::vector<std::string>{"Downloading data files..."}));
}

TEST(CacheStamp, TextAndReading) {
  const UtcTime time =
      at(std::chrono::sys_days(std::chrono::year(2012) / 3 / 4).time_since_epoch() + 5h + 6min + 7s + 250ms);
  EXPECT_EQ(cacheStampText(time), "(\"" + versionString + "\",2012-03-04 05:06:07.25 UTC)");
  auto stamp = readCacheStamp(cacheStampText(time));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->version, versionString);
  EXPECT_EQ(stamp->time, time);
  // Text after the closing parenthesis is refused, even a single line break, and the version must
  // be a quoted text, so the number 1 fails.
  for (const std::string& text :
       {cacheStampText(time) + "\n", cacheStampText(time) + " ", std::string("failed"), std::string(""),
        std::string("(\"v\")"), std::string("(1,2012-03-04 05:06:07 UTC)")}) {
    EXPECT_FALSE(readCacheStamp(text)) << text;
  }
  // leading white space and parentheses around the whole value are accepted
  EXPECT_TRUE(readCacheStamp(" ((\"v\",2012-03-04 05:06:07 UTC))"));
}

TEST(AgeText, DecimalSecondsWithoutTrailingZeros) {
  // The fraction goes down to nine digits, and the sign is kept even when the whole seconds are
  // zero: -500 ms gives "-0.5s".
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {86400s, "86400s"}, {0s, "0s"},        {1500ms, "1.5s"},           {1ns, "0.000000001s"},
      {-3s, "-3s"},       {-500ms, "-0.5s"}, {10s + 120us, "10.00012s"},
  };
  for (const auto& [age, text] : cases) EXPECT_EQ(ageText(age), text);
}

// A download that blocks until released, to hold a check in the middle.
struct Gate {
  // Guards both flags. The download sets entered, the test sets released, and each side announces
  // its change through the same condition variable.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

TEST_F(DataUpdateCheck, AtMostOneCheckRunsAtATime) {
  auto gate = std::make_shared<Gate>();
  SampleDownload samples = download_;
  auto holding = [gate, samples](const std::string& address) {
    // Waiting gives up the mutex, so the test can set the flag meanwhile. The time limit lets a
    // broken test end instead of hanging. The flag stays set once released, so the remaining seven
    // downloads pass without waiting.
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, 10s, [&] { return gate->released; });
    return samples(address);
  };
  std::atomic<int> setups{0};
  DataUpdateChecker checker(
      [this, holding, &setups] {
        // Counts the checks that really start. A count of 1 after four more calls shows that those
        // returned before asking for a setup.
        ++setups;
        return DataUpdateSetup{directory(), DataSource(kHosts, holding)};
      },
      [] { return kNow; });

  auto first = std::async(std::launch::async, [&checker] { return checker.check(); });
  {
    // The other checks may start only once the first is inside its download; otherwise one of them
    // could become the running check.
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->entered; }));
  }
  // While the first check downloads, others return at once without reading anything.
  std::vector<std::future<std::optional<CheckOutcome>>> others;
  for (int i = 0; i < 4; ++i) others.push_back(std::async(std::launch::async, [&checker] { return checker.check(); }));
  for (auto& other : others) EXPECT_EQ(other.get(), std::nullopt);
  EXPECT_EQ(setups.load(), 1);
  {
    // Setting the flag under the mutex keeps the waiting download from missing it between testing
    // the flag and going to sleep.
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  EXPECT_EQ(first.get(), CheckOutcome::Updated);
  EXPECT_EQ(*samples.downloads, 8);
  // Once it has ended, the next check runs (and finds the cache current).
  EXPECT_EQ(checker.check(), CheckOutcome::Current);
}

}  // namespace
}  // namespace tamblor
