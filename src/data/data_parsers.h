#pragma once
// The reference data's parsers: each source text (or its table rows) becomes
// the data set of one cache file. Every function here is pure; writing the
// cache files is reference_data.h.
//
// A failure that makes the update fail (a semirare or choice-spoiler line
// with several entries, no or several "var groupNames" lines, a group-list
// entry without a group index, a monster block lacking a field or holding it
// twice) is a UserError naming the source file and the place.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/data_download.h"
#include "foundation/printed_form.h"

namespace tamblor {

// A record of a cache file: (key, value) text pairs in their order.
using DataRecord = std::vector<std::pair<std::string, std::string>>;

// ---- items ("itemdescs.txt", "fullness.txt", "spleenhit.txt")

// (item number, item name) of the item table.
struct ItemRow {
  BigInt number;
  std::string name;
  bool operator==(const ItemRow&) const = default;
};
// At least four fields, the first reading as a number: (that number, the
// fourth field).
std::optional<ItemRow> parseItemRow(const DataTableRow& row);

// (item name lower-cased, value) of the fullness or the spleen table.
using NamedNumber = std::pair<std::string, BigInt>;
// At least two fields, the second reading as a number: (the first field
// lower-cased character by character, that number).
std::optional<NamedNumber> parseFullnessOrSpleenRow(const DataTableRow& row);

// One record per item row, in order: ("name", name), ("id", number), then
// ("fullness", n) and ("spleen", n) when the lower-cased name is in that
// table (its first occurrence counts).
std::vector<DataRecord> buildItemRecords(const std::vector<ItemRow>& rows, const std::vector<NamedNumber>& fullness,
                                         const std::vector<NamedNumber>& spleen);

// The item whose presence shows that the item table parsed.
inline const std::string kCheckItemName = "Orcish Frat House blueprints";
// True when some record's "name" is exactly kCheckItemName.
bool holdsCheckItem(const std::vector<DataRecord>& records);
// The eight console lines printed when the check fails.
std::vector<std::string> itemCheckFailureLines(const std::vector<DataRecord>& records);

// ---- recipes ("concoctions.txt")

// (recipe name, record).
using Recipe = std::pair<std::string, DataRecord>;
// At least two fields: name, category, ingredients. "ACOCK", "MIX", "SCOCK":
// ("type", "cocktailcrafting"), ("ingredients", printed list of (position
// from 1, ingredient)); "BSTILL", "MSTILL" with exactly one ingredient:
// ("type", "still"), ("ingredient", the printed ingredient). Else nothing.
std::optional<Recipe> parseConcoctionRow(const DataTableRow& row);

// ---- semirares ("Quormace.java")

// Per line, the group of the one match of {  "(.*)", SEMIRARE } (blanks
// optional where the source has them); several matches on a line fail.
std::vector<std::string> parseSemirares(const std::string& text);
inline const std::string kCheckSemirareName = "All The Rave";
bool holdsCheckSemirare(const std::vector<std::string>& names);

// ---- choice spoilers ("68727.user.js")

// One record ("choice number", digits), ("spoilers", printed list of texts)
// per line of the "var advOptions" section whose one match of
// "([0-9]+):(\[.*\])," reads as a list of texts.
std::vector<DataRecord> parseChoiceSpoilers(const std::string& text);

// ---- pulverize groups ("67792.user.js")

// (group name, item numbers).
using PulverizeGroup = std::pair<std::string, std::vector<BigInt>>;
// The groups named on the one "var groupNames" line, each with the items of
// the "var groupList" entries of its index; "Worthless" also gets the items
// of the "var worthless" section.
std::vector<PulverizeGroup> parsePulverizeGroups(const std::string& text);

// ---- the bot's monster list ("faxbot.xml")

// The block texts of the lines: "<monsterdata>" starts a block (dropping
// what was gathered), "</monsterdata>" ends it (the gathered lines and the
// end line joined with nothing between them); lines are compared whole;
// gathered lines that no end line closes are dropped.
std::vector<std::string> splitMonsterBlocks(const std::vector<std::string>& lines,
                                            std::vector<std::string> gathered = {});
// One record ("name", actual name), ("command", ...), ("category", ...),
// ("description", display name) per block; a field missing from a block or
// present twice fails.
std::vector<DataRecord> parseMonsterList(const std::string& text);

}  // namespace tamblor
