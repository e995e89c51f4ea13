#pragma once
// One update of the reference data: downloads the source files in order,
// parses them and writes the six cache files. Every cache file holds one
// value in the printed text form, without a line break at the end, and is
// replaced whole through a temporary file, so a reader never sees half a
// file. A failure stops the update where it happens: the files written
// before keep their new content, the later ones their old content.
//
//   "items"              [[("name",n),("id",i)(,("fullness",f))(,("spleen",s))],...]
//   "recipes"            [(name,[("type","cocktailcrafting"),("ingredients","[(1,\"x\"),...]")]),
//                         (name,[("type","still"),("ingredient","\"x\"")]),...]
//   "semirares"          ["name",...]
//   "choice-spoilers"    [[("choice number","12"),("spoilers","[\"a\",...]")],...]
//   "pulverize-groups"   [("group",[1,2,...]),...]
//   "faxbot-monsterlist" [[("name",..),("command",..),("category",..),("description",..)],...]
#include <string>
#include <vector>

#include "data/data_download.h"
#include "data/data_parsers.h"

namespace tamblor {

// The cache directory, relative to the working directory.
inline const std::string kDataCacheDirectory = "cache/data/";

// Replaces directory + fileName with exactly the text (writeFileSafelyExact,
// the temporary file in the same directory).
void writeCacheFile(const std::string& directory, const std::string& fileName, const std::string& text);

// The steps after the item table, in order: fullness and spleen tables, the
// items (written only when the check item is among them, else the eight
// lines of itemCheckFailureLines), recipes, semirares (written only when the
// check semirare is among them, else "Error parsing semirares!"), choice
// spoilers, pulverize groups, the monster list. Raises on the first failure.
void parseAllDataFiles(const DataSource& source, const std::string& cacheDirectory,
                       const std::vector<ItemRow>& itemRows);

// The item table ("itemdescs.txt"), then parseAllDataFiles.
void updateDataFiles(const DataSource& source, const std::string& cacheDirectory);

}  // namespace tamblor
