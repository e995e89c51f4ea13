#include "foundation/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "foundation/printed_form.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

// Re-reads the local time zone when it goes out of scope.
struct ZoneReset {
  ~ZoneReset() { ::tzset(); }
};

// Runs with the local time zone given as a POSIX TZ text (no zone files
// needed); the process's own zone is back afterwards (members end in reverse
// order: TZ is restored first, then read again).
class LocalZone {
 public:
  explicit LocalZone(const std::string& tz) : env_("TZ", tz) { ::tzset(); }

 private:
  ZoneReset reset_;
  testing::ScopedEnv env_;
};

TEST(NowLocal, NamedZoneKeepsItsName) {
  LocalZone zone("CET-1");
  ZonedTime now = nowLocal();
  EXPECT_EQ(now.zoneName, "CET");
  EXPECT_EQ(now.offsetMinutes, 60);
  EXPECT_EQ(maybeRead<ZonedTime>(printed(now)), now);
}

// Many zones have no abbreviation of their own; the zone data then calls
// them by their offset ("+04", "-0330"). Such a zone has no name: its local
// times print with the offset as sign, hours and minutes, and read back.
TEST(NowLocal, ZoneCalledByItsOffsetHasNoName) {
  struct Case {
    const char* tz;
    int offset;
    const char* suffix;
  };
  for (const Case& c : {Case{"<+04>-4", 240, " +0400"}, Case{"<-03>3", -180, " -0300"},
                        Case{"<-0330>3:30", -210, " -0330"}}) {
    LocalZone zone(c.tz);
    ZonedTime now = nowLocal();
    EXPECT_EQ(now.zoneName, "") << c.tz;
    EXPECT_EQ(now.offsetMinutes, c.offset) << c.tz;
    std::string form = printed(now);
    EXPECT_EQ(form.substr(form.size() - 6), c.suffix) << form;
    EXPECT_EQ(maybeRead<ZonedTime>(form), now) << form;
  }
}

}  // namespace
}  // namespace tamblor
