/*
 * Yields the running version and the latest one as texts; a downloaded answer reaches the caller
 * only through validateLatestVersion.
 */
#include "data/version_check.h"

#include "data/unicode_text.h"
#include "foundation/util.h"

namespace tamblor {

std::string currentVersionAction() { return "v" + versionNumber; }

std::string latestVersionAction() { return latestVersionAction(configuredDataHosts(), downloadText); }

std::string latestVersionAction(const DataHosts& hosts, const DownloadFunction& download) {
  return validateLatestVersion(download(latestVersionAddress(hosts)));
}

std::string validateLatestVersion(const std::string& text) {
  std::string version = withoutUnicodeSpaces(text);
  // Measured after the white space is gone and before the pattern runs, which bounds the text it
  // searches.
  if (version.size() > kLongestLatestVersion) return kRejectedLatestVersion;
  // "v1.2" passes, while a lone "v" gives "?".
  if (matchGroups("^v[0-9A-Za-z.-]+$", version).empty()) return kRejectedLatestVersion;
  return version;
}

}  // namespace tamblor
