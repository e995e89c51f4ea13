#pragma once
// Where the reference data and the latest-version text come from: four base
// addresses ("http://host/"), each a build setting overridden at run time by
// the environment variable of the same name, and the download addresses
// built from them.
//
//   TAMBLOR_RELEASE_SITE     the system's own release site: the data mirror
//                            ("tamblor/files/data-mirror/" + file name) and
//                            the latest-version text ("tamblor/latest-version")
//   TAMBLOR_TOOL_REPOSITORY  the other client tool's public source repository:
//                            "src/data/" + the four data tables, and
//                            "src/Quormace.java"
//   TAMBLOR_USERSCRIPT_HOST  "scripts/source/" + the two user scripts
//   TAMBLOR_BOT_HOST         "faxbot/faxbot.xml"
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamblor {

struct DataHosts {
  std::string releaseSite;
  std::string toolRepository;
  std::string userscriptHost;
  std::string botHost;
};

using SettingReader = std::function<std::optional<std::string>(const std::string& name)>;

// The build's base addresses, each replaced by its environment variable when
// that is set (read through readSetting, default getEnvSetting). A base
// without a final "/" gets one, so that the paths append to it.
DataHosts configuredDataHosts(const SettingReader& readSetting = {});

// The eight source files of the reference data, in the order of an update.
const std::vector<std::string>& dataSourceFileNames();

// Where one source file is downloaded from: the data mirror first, its
// publisher when the mirror fails.
struct DataSourceAddresses {
  std::string publisher;
  std::string mirror;
};
// The addresses of one of dataSourceFileNames(); any other name fails with a
// UserError.
DataSourceAddresses dataSourceAddresses(const DataHosts& hosts, const std::string& fileName);

// The address of the latest released version's text.
std::string latestVersionAddress(const DataHosts& hosts);

}  // namespace tamblor
