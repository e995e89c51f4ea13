/*
 * Checks how the base addresses of the data hosts are chosen and how the download addresses of
 * source files are built from them. Settings come from an in-memory map behind a reader function,
 * so the tests don't depend on the process environment. The address test gives fixed bases to the
 * address functions and compares whole strings.
 */
#include "data/data_hosts.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/errors.h"

namespace tamblor {
namespace {

SettingReader settings(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(DataHosts, BuildDefaultsResolveNowhere) {
  DataHosts hosts = configuredDataHosts(settings({}));
  for (const std::string& base : {hosts.releaseSite, hosts.toolRepository, hosts.userscriptHost, hosts.botHost}) {
    // The top-level domain .invalid is reserved and resolves to nothing, so a build without
    // settings cannot reach a real host.
    EXPECT_TRUE(base.starts_with("http://")) << base;
    EXPECT_TRUE(base.ends_with(".invalid/")) << base;
  }
}

TEST(DataHosts, EnvironmentOverridesAndGetsAFinalSlash) {
  DataHosts hosts = configuredDataHosts(settings({{"TAMBLOR_RELEASE_SITE", "http://r:1/"},
                                                  {"TAMBLOR_TOOL_REPOSITORY", "http://t:2/repo"},
                                                  {"TAMBLOR_USERSCRIPT_HOST", "http://u:3/"},
                                                  {"TAMBLOR_BOT_HOST", "http://b:4"}}));
  EXPECT_EQ(hosts.releaseSite, "http://r:1/");
  EXPECT_EQ(hosts.toolRepository, "http://t:2/repo/");
  EXPECT_EQ(hosts.userscriptHost, "http://u:3/");
  EXPECT_EQ(hosts.botHost, "http://b:4/");
}

TEST(DataHosts, AddressesOfEverySourceFile) {
  const DataHosts hosts{"http://r/", "http://t/", "http://u/", "http://b/"};
  struct Case {
    std::string file;
    std::string publisher;
  };
  const std::vector<Case> cases = {
      {"itemdescs.txt", "http://t/src/data/itemdescs.txt"},
      {"fullness.txt", "http://t/src/data/fullness.txt"},
      {"spleenhit.txt", "http://t/src/data/spleenhit.txt"},
      {"concoctions.txt", "http://t/src/data/concoctions.txt"},
      {"Quormace.java", "http://t/src/Quormace.java"},
      {"68727.user.js", "http://u/scripts/source/68727.user.js"},
      {"67792.user.js", "http://u/scripts/source/67792.user.js"},
      {"faxbot.xml", "http://b/faxbot/faxbot.xml"},
  };
  std::vector<std::string> order;
  for (const auto& c : cases) {
    DataSourceAddresses addresses = dataSourceAddresses(hosts, c.file);
    EXPECT_EQ(addresses.publisher, c.publisher);
    EXPECT_EQ(addresses.mirror, "http://r/tamblor/files/data-mirror/" + c.file);
    order.push_back(c.file);
  }
  // The order counts as well as the names, so a new source file needs its row at the matching
  // place in the table.
  EXPECT_EQ(dataSourceFileNames(), order);
  // A name outside the table is refused instead of being pasted into an address.
  EXPECT_THROW(dataSourceAddresses(hosts, "../etc/passwd"), UserError);
  EXPECT_EQ(latestVersionAddress(hosts), "http://r/tamblor/latest-version");
}

}  // namespace
}  // namespace tamblor
