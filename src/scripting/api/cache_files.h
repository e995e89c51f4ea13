#pragma once
// The reference-data cache files under "cache/data/" (relative to the working
// directory) as the scripts' functions read them back. Each file holds one
// value in the printed text form; the reference-data update writes them.
//
//   "cache/data/items"              [[("name",n),("id",digits),("fullness",d)?,("spleen",d)?],...]
//   "cache/data/recipes"            handed to scripts as the file's text, unparsed
//   "cache/data/semirares"          ["encounter name",...]
//   "cache/data/choice-spoilers"    [[("choice number",digits),("spoilers","[\"option\",...]")],...]
//   "cache/data/pulverize-groups"   [("group name",[item number,...]),...]
//   "cache/data/faxbot-monsterlist" [[("name",x),("command",x),("category",x),("description",x)],...]
//
// Every reader reads its file whole (readFileContents) and parses it strictly;
// one final line break after the value is allowed, since the safe file writer
// ends every file it writes with one. A missing or unreadable file fails with
// the file system's text; a file that does not parse fails with a UserError
// naming the file and the value it should hold. Nothing is kept between calls.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tamblor {

inline const std::string kItemsCacheFile = "cache/data/items";
inline const std::string kRecipesCacheFile = "cache/data/recipes";
inline const std::string kSemirareCacheFile = "cache/data/semirares";
inline const std::string kChoiceSpoilersCacheFile = "cache/data/choice-spoilers";
inline const std::string kPulverizeGroupsCacheFile = "cache/data/pulverize-groups";
inline const std::string kMonsterListCacheFile = "cache/data/faxbot-monsterlist";

// One record of a cache file: its (key, value) text pairs in file order.
using CacheRecord = std::vector<std::pair<std::string, std::string>>;

// A pulverize group: its name and the item numbers in it, in file order.
struct PulverizeGroup {
  std::string name;
  std::vector<std::int64_t> items;
};

// One choice's option texts.
struct ChoiceSpoilers {
  std::int64_t choiceNumber;
  std::vector<std::string> options;
};

// The text of a cache file exactly as stored.
std::string readCacheFileText(const std::string& path);

// Parses the text of the cache file at path as a list of records; fails with
// a UserError naming the file otherwise.
std::vector<CacheRecord> parseRecordList(const std::string& text, const std::string& path);

// The readers of the files above.
std::vector<CacheRecord> readMonsterList();
std::vector<std::string> readSemirareEncounters();
std::vector<PulverizeGroup> readPulverizeGroups();
// Every record needs a "choice number" that reads as a decimal integer and
// "spoilers" that read as a printed list of texts (the first pair of each
// name counts); any other record fails the whole read.
std::vector<ChoiceSpoilers> readChoiceSpoilers();

}  // namespace tamblor
