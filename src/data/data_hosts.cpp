/*
 * Works out the download addresses of the reference data and of the latest-version text. Four base
 * addresses come from a setting reader or, where it yields nothing, from the values built in; each
 * is made to end in a slash so that relative paths can be appended directly. The file name then
 * decides which base and path form the publisher's address, while the mirror's address has the
 * same form for each file.
 */
#include "data/data_hosts.h"

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/util.h"

// The build settings (CMake cache variables of the same names); the defaults
// resolve nowhere, so an unconfigured build downloads from no real host.
#ifndef TAMBLOR_RELEASE_SITE
#define TAMBLOR_RELEASE_SITE "http://release.tamblor.invalid/"
#endif
#ifndef TAMBLOR_TOOL_REPOSITORY
#define TAMBLOR_TOOL_REPOSITORY "http://repository.tool.invalid/"
#endif
#ifndef TAMBLOR_USERSCRIPT_HOST
#define TAMBLOR_USERSCRIPT_HOST "http://userscripts.invalid/"
#endif
#ifndef TAMBLOR_BOT_HOST
#define TAMBLOR_BOT_HOST "http://bot.game.invalid/"
#endif

namespace tamblor {
namespace {

std::string baseAddress(const SettingReader& readSetting, const std::string& name, const std::string& built) {
  std::string base = readSetting(name).value_or(built);
  if (!base.ends_with('/')) base += '/';
  return base;
}

}  // namespace

DataHosts configuredDataHosts(const SettingReader& readSetting) {
  // An empty std::function cannot be called, so the default argument is replaced by getEnvSetting
  // first.
  const SettingReader read = readSetting ? readSetting : SettingReader(getEnvSetting);
  // The values are assigned by position, so their order must follow the members of DataHosts.
  return DataHosts{
      baseAddress(read, "TAMBLOR_RELEASE_SITE", TAMBLOR_RELEASE_SITE),
      baseAddress(read, "TAMBLOR_TOOL_REPOSITORY", TAMBLOR_TOOL_REPOSITORY),
      baseAddress(read, "TAMBLOR_USERSCRIPT_HOST", TAMBLOR_USERSCRIPT_HOST),
      baseAddress(read, "TAMBLOR_BOT_HOST", TAMBLOR_BOT_HOST),
  };
}

const std::vector<std::string>& dataSourceFileNames() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = {
      "itemdescs.txt", "fullness.txt",  "spleenhit.txt", "concoctions.txt",
      "Quormace.java", "68727.user.js", "67792.user.js", "faxbot.xml",
  };
  return names;
}

DataSourceAddresses dataSourceAddresses(const DataHosts& hosts, const std::string& fileName) {
  const std::string mirror = hosts.releaseSite + "tamblor/files/data-mirror/" + fileName;
  if (fileName == "itemdescs.txt" || fileName == "fullness.txt" || fileName == "spleenhit.txt" ||
      fileName == "concoctions.txt") {
    return {hosts.toolRepository + "src/data/" + fileName, mirror};
  }
  if (fileName == "Quormace.java") return {hosts.toolRepository + "src/" + fileName, mirror};
  if (fileName == "68727.user.js" || fileName == "67792.user.js") {
    return {hosts.userscriptHost + "scripts/source/" + fileName, mirror};
  }
  if (fileName == "faxbot.xml") return {hosts.botHost + "faxbot/" + fileName, mirror};
  // A name added to dataSourceFileNames needs a branch above as well, otherwise it ends here.
  throw UserError("no reference data source file " + quoteText(fileName));
}

std::string latestVersionAddress(const DataHosts& hosts) { return hosts.releaseSite + "tamblor/latest-version"; }

}  // namespace tamblor
