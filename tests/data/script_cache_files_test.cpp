// The cache files an update writes are the ones the scripts' functions read:
// one update from the sample sources, then a printer script over every
// reference-data function.
#include <gtest/gtest.h>

#include <string>

#include "data/reference_data.h"
#include "foundation/errors.h"
#include "scripting/hook_script_test.h"
#include "support/fake_data_host.h"

namespace tamblor {
namespace {

using testing::kLuaHelpers;

class ScriptCacheFilesTest : public testing::HookScriptTest {
 protected:
  // Every source file from the sample sources, by the end of its address.
  static DataSource sampleSource() {
    return DataSource(DataHosts{"http://r/", "http://t/", "http://u/", "http://b/"}, [](const std::string& address) {
      for (const auto& [file, text] : testing::sampleDataSources()) {
        if (address.ends_with("/" + file)) return text;
      }
      throw UserError("no sample for " + address);
    });
  }
};

TEST_F(ScriptCacheFilesTest, ScriptsReadWhatAnUpdateWrote) {
  updateDataFiles(sampleSource(), kDataCacheDirectory);
  EXPECT_EQ(runPrinter(kLuaHelpers + R"(
return dump({
  items = {get_item_data_by_id(2), get_item_data_by_name('Quote "q" and back\\slash').id},
  semirares = get_semirare_encounters(),
  choices = get_fallback_choicespoilers(),
  groups = get_pulverize_groups(),
  monsters = get_faxbot_monsterlist(),
  recipes = #get_recipes() > 0,
}))"),
            "{"
            "[\"choices\"]={[12]={[1]=\"Get a thing\",[2]=\"Leave\"},[13]={[1]=\"Only\"}},"
            "[\"groups\"]={[1]={[\"items\"]={[25]=true,[26]=true,[30]=true},[\"label\"]=\"Worthless\"},"
            "[2]={[\"items\"]={[31]=true},[\"label\"]=\"Twinkly\"}},"
            "[\"items\"]={[1]={[\"fullness\"]=\"2\",[\"id\"]=\"2\",[\"name\"]=\"\xC3\x89" "CLAIR\",[\"spleen\"]=\"3\"},"
            "[2]=\"3\"},"
            "[\"monsters\"]={[1]={[\"category\"]=\"Sea &amp; sky\",[\"command\"]=\"blooper\","
            "[\"description\"]=\"Blooper\",[\"name\"]=\"blooper\"}},"
            "[\"recipes\"]=true,"
            "[\"semirares\"]={[1]=\"All The Rave\",[2]=\"Lunchboxing\"}"
            "}");
}

}  // namespace
}  // namespace tamblor
