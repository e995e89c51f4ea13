#pragma once
// Test support: reference-data stamps in a working directory. Tests that
// start the binary or run the page road pre-write current stamps, so that the
// data check finds the cache current and downloads nothing.
#include <filesystem>
#include <string>
#include <utility>

#include "foundation/printed_form.h"
#include "foundation/time.h"
#include "foundation/util.h"
#include "support/temp_dir.h"

namespace tamblor::testing {

// The stamp text of this version at `time`: ("tamblor/...",2024-01-02 03:04:05 UTC).
inline std::string dataStampText(UtcTime time) { return printed(std::pair<std::string, UtcTime>(versionString, time)); }

// Writes "cache/data/last_update" and "cache/data/last_attempt" under the
// working directory with stamps of this version taken now (creating the
// directory), so that no check updates for a day.
inline void writeCurrentDataStamps(const std::string& workingDirectory) {
  const std::string directory = workingDirectory + "/cache/data";
  std::filesystem::create_directories(directory);
  const std::string stamp = dataStampText(nowUtc());
  writeFileText(directory + "/last_update", stamp);
  writeFileText(directory + "/last_attempt", stamp);
}

}  // namespace tamblor::testing
