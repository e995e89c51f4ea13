/*
 * Runs the update as one straight sequence without state of its own: updateDataFiles fetches the
 * item rows, and parseAllDataFiles joins them with two more tables, then derives each remaining
 * cache file from a single source.
 */
#include "data/reference_data.h"

#include "foundation/console.h"
#include "foundation/platform.h"
#include "foundation/printed_form.h"

namespace tamblor {

// The two names are joined without a separator, so directory must end with "/": "cache/data/" +
// "items" gives "cache/data/items".
void writeCacheFile(const std::string& directory, const std::string& fileName, const std::string& text) {
  writeFileSafelyExact(directory + fileName, directory, text);
}

void parseAllDataFiles(const DataSource& source, const std::string& cacheDirectory,
                       const std::vector<ItemRow>& itemRows) {
  const auto fullness = fetchDataTable<NamedNumber>(source, "fullness.txt", parseFullnessOrSpleenRow);
  const auto spleen = fetchDataTable<NamedNumber>(source, "spleenhit.txt", parseFullnessOrSpleenRow);

  const std::vector<DataRecord> items = buildItemRecords(itemRows, fullness, spleen);
  // A failed check does not throw: the previous "items" file stays, the console gets the reasons
  // and the recipes still follow.
  if (holdsCheckItem(items)) {
    writeCacheFile(cacheDirectory, "items", printed(items));
  } else {
    for (const std::string& line : itemCheckFailureLines(items)) consoleLine(line);
  }

  const auto recipes = fetchDataTable<Recipe>(source, "concoctions.txt", parseConcoctionRow);
  writeCacheFile(cacheDirectory, "recipes", printed(recipes));

  const std::vector<std::string> semirares = parseSemirares(source.loadFile("Quormace.java"));
  if (holdsCheckSemirare(semirares)) {
    writeCacheFile(cacheDirectory, "semirares", printed(semirares));
  } else {
    consoleLine("Error parsing semirares!");
  }

  // Loading, parsing and printing happen while the argument is evaluated, so an exception there
  // leaves this file's old content untouched.
  writeCacheFile(cacheDirectory, "choice-spoilers", printed(parseChoiceSpoilers(source.loadFile("68727.user.js"))));
  writeCacheFile(cacheDirectory, "pulverize-groups", printed(parsePulverizeGroups(source.loadFile("67792.user.js"))));
  writeCacheFile(cacheDirectory, "faxbot-monsterlist", printed(parseMonsterList(source.loadFile("faxbot.xml"))));
}

void updateDataFiles(const DataSource& source, const std::string& cacheDirectory) {
  // The rows are fetched before the call starts, so a failure here changes no cache file.
  parseAllDataFiles(source, cacheDirectory, fetchDataTable<ItemRow>(source, "itemdescs.txt", parseItemRow));
}

}  // namespace tamblor
