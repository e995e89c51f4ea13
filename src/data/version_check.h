#pragma once
// The version texts that scripts may ask for: the running version ("v" +
// versionNumber) and the latest released one, downloaded from the release
// site on every call and accepted only in the form "v" + digits, ASCII
// letters, points and hyphens, at most 100 characters ("?" otherwise). The
// system itself compares nothing.
#include <string>

#include "data/data_download.h"
#include "data/data_hosts.h"

namespace tamblor {

inline constexpr std::size_t kLongestLatestVersion = 100;
inline const std::string kRejectedLatestVersion = "?";

// "v" + versionNumber; no input or output.
std::string currentVersionAction();

// Downloads the latest-version text from the configured release site
// (downloadText: User-Agent versionString, the body whatever the status) and
// returns validateLatestVersion of it. Nothing is cached: every call
// downloads. A failed download throws.
std::string latestVersionAction();
// The same from other hosts and with another download (tests).
std::string latestVersionAction(const DataHosts& hosts, const DownloadFunction& download);

// The text without any white space (withoutUnicodeSpaces) when it then
// matches "^v[0-9A-Za-z.-]+$" and is at most 100 characters long; otherwise
// "?".
std::string validateLatestVersion(const std::string& text);

}  // namespace tamblor
