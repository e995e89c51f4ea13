#pragma once
// Where the scripts' two version texts come from. The reference-data
// subsystem owns both actions (the current version tag and the download of
// the latest published one); scripting cannot depend on it, so the server
// hands them over once at start-up, before any script runs:
//
//   setVersionSource({currentVersionAction, latestVersionAction});
//
// Until then both Lua functions fail with a clear error: the system never
// makes up a version text.
#include <functional>
#include <string>

namespace tamblor {

struct VersionSource {
  std::function<std::string()> current;  // "v" + versionNumber
  std::function<std::string()> latest;   // the latest published version tag
};

// Installs the source for every later script call and returns the one before
// (tests restore it). Safe to call while scripts run on other threads.
VersionSource setVersionSource(VersionSource source);

// get_current_tamblor_version and get_latest_tamblor_version: the result of
// the installed action, whose failures reach the script unchanged. Without
// an action they fail with a UserError naming the function.
std::string currentVersionForScript();
std::string latestVersionForScript();

}  // namespace tamblor
