/*
 * Turns the downloaded source texts into the records, names and groups that make up the reference
 * data. Tables arrive as rows already split into fields, and a row parser answers nullopt for a
 * row to be skipped. The script, Java and XML texts are split into lines here, narrowed to a
 * section or block where needed, and searched with patterns whose captured groups become the
 * values. Input that doesn't fit is either skipped or reported as a UserError, depending on the
 * parser.
 */
#include "data/data_parsers.h"

#include <unordered_map>

#include "data/source_patterns.h"
#include "data/unicode_text.h"
#include "foundation/errors.h"
#include "foundation/util.h"

namespace tamblor {
namespace {

// The lines from the first one that contains startText up to, not including,
// the first line from there on that contains endText (the start line itself
// ends the section at once when it holds endText); no start line gives an
// empty section. `start` is the index of the start line.
struct Section {
  // Zero-based, and equal to the number of lines when no start line was found. Callers add it to
  // an index within the section to name the line of the whole file.
  std::size_t start = 0;
  std::vector<std::string> lines;
};
Section sectionOf(const std::vector<std::string>& lines, const std::string& startText, const std::string& endText) {
  Section section;
  std::size_t i = 0;
  while (i < lines.size() && lines[i].find(startText) == std::string::npos) ++i;
  section.start = i;
  // The search for endText begins on the start line itself. Without an end line the section runs
  // to the end of the text.
  for (; i < lines.size() && lines[i].find(endText) == std::string::npos; ++i) section.lines.push_back(lines[i]);
  return section;
}

// Nothing is put between the lines, so an entry broken over several lines becomes one piece of
// text for the patterns.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// The first occurrence of every name.
std::unordered_map<std::string, BigInt> firstValueByName(const std::vector<NamedNumber>& table) {
  std::unordered_map<std::string, BigInt> values;
  // emplace leaves an existing key alone, which is what makes the first occurrence win.
  for (const auto& [name, value] : table) values.emplace(name, value);
  return values;
}

BigInt digitsNumber(const std::string& digits) { return BigInt::fromDecimal(digits).value_or(BigInt()); }

[[noreturn]] void failAt(const std::string& fileName, const std::string& where, const std::string& what) {
  throw UserError(fileName + " " + where + ": " + what);
}

std::string lineNumber(std::size_t index) { return "line " + std::to_string(index + 1); }

}  // namespace

// ---------------------------------------------------------------- items

std::optional<ItemRow> parseItemRow(const DataTableRow& row) {
  // The size check guards the access to row[3] below. A nullopt makes fetchDataTable leave the row
  // out.
  if (row.size() < 4) return std::nullopt;
  std::optional<BigInt> number = maybeRead<BigInt>(row[0]);
  if (!number) return std::nullopt;
  return ItemRow{std::move(*number), row[3]};
}

std::optional<NamedNumber> parseFullnessOrSpleenRow(const DataTableRow& row) {
  if (row.size() < 2) return std::nullopt;
  std::optional<BigInt> number = maybeRead<BigInt>(row[1]);
  if (!number) return std::nullopt;
  return NamedNumber{lowerUnicode(row[0]), std::move(*number)};
}

std::vector<DataRecord> buildItemRecords(const std::vector<ItemRow>& rows, const std::vector<NamedNumber>& fullness,
                                         const std::vector<NamedNumber>& spleen) {
  const auto fullnessByName = firstValueByName(fullness);
  const auto spleenByName = firstValueByName(spleen);
  std::vector<DataRecord> records;
  records.reserve(rows.size());
  for (const ItemRow& row : rows) {
    DataRecord record{{"name", row.name}, {"id", row.number.toString()}};
    // The table keys were lower-cased by parseFullnessOrSpleenRow with the same function; a
    // different folding here would miss matches. The record keeps the name as written.
    const std::string key = lowerUnicode(row.name);
    if (auto found = fullnessByName.find(key); found != fullnessByName.end()) {
      record.emplace_back("fullness", found->second.toString());
    }
    if (auto found = spleenByName.find(key); found != spleenByName.end()) {
      record.emplace_back("spleen", found->second.toString());
    }
    records.push_back(std::move(record));
  }
  return records;
}

bool holdsCheckItem(const std::vector<DataRecord>& records) {
  for (const DataRecord& record : records) {
    for (const auto& [key, value] : record) {
      if (key == "name" && value == kCheckItemName) return true;
    }
  }
  return false;
}

std::vector<std::string> itemCheckFailureLines(const std::vector<DataRecord>& records) {
  const std::string rule = "  ---   ";
  const std::string error = "Error parsing item names!";
  return {rule, error, rule, "  " + std::to_string(records.size()) + " items, data:", "      " + printed(records),
          rule, error, rule};
}

// ---------------------------------------------------------------- recipes

std::optional<Recipe> parseConcoctionRow(const DataTableRow& row) {
  if (row.size() < 2) return std::nullopt;
  const std::string& name = row[0];
  const std::string& category = row[1];
  // A row of exactly two fields gives an empty list, since begin() + 2 is then end().
  const std::vector<std::string> ingredients(row.begin() + 2, row.end());
  if (category == "ACOCK" || category == "MIX" || category == "SCOCK") {
    std::vector<std::pair<std::size_t, std::string>> numbered;
    // The ingredients "gin" and "tonic" are numbered (1, "gin") and (2, "tonic") before the list
    // is printed. An empty list is accepted here and still gives a recipe.
    for (std::size_t i = 0; i < ingredients.size(); ++i) numbered.emplace_back(i + 1, ingredients[i]);
    return Recipe{name, {{"type", "cocktailcrafting"}, {"ingredients", printed(numbered)}}};
  }
  // A still recipe stores its one ingredient as a plain text, not as a list, so a row with none or
  // several falls through to nullopt.
  if ((category == "BSTILL" || category == "MSTILL") && ingredients.size() == 1) {
    return Recipe{name, {{"type", "still"}, {"ingredient", printed(ingredients.front())}}};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- semirares

std::vector<std::string> parseSemirares(const std::string& text) {
  const std::vector<std::string> lines = splitLines(text);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<MatchGroups> matches = matchSemirareEntries(lines[i]);
    if (matches.empty()) continue;
    if (matches.size() > 1) failAt("Quormace.java", lineNumber(i), "more than one semirare entry");
    // Group 0 is the first captured group, not the whole match.
    names.push_back(std::move(matches.front().at(0)));
  }
  return names;
}

bool holdsCheckSemirare(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name == kCheckSemirareName) return true;
  }
  return false;
}

// ---------------------------------------------------------------- choice spoilers

std::vector<DataRecord> parseChoiceSpoilers(const std::string& text) {
  const Section section = sectionOf(splitLines(text), "var advOptions", "};");
  std::vector<DataRecord> records;
  for (std::size_t i = 0; i < section.lines.size(); ++i) {
    std::vector<MatchGroups> matches = matchChoiceSpoilerEntries(section.lines[i]);
    if (matches.empty()) continue;
    if (matches.size() > 1) {
      failAt("68727.user.js", lineNumber(section.start + i), "more than one choice spoiler entry");
    }
    std::optional<std::vector<std::string>> spoilers = maybeRead<std::vector<std::string>>(matches.front().at(1));
    // A list that doesn't read as texts drops the entry quietly, while two entries on one line
    // stop the whole parse.
    if (!spoilers) continue;
    records.push_back({{"choice number", matches.front().at(0)}, {"spoilers", printed(*spoilers)}});
  }
  return records;
}

// ---------------------------------------------------------------- pulverize groups

std::vector<PulverizeGroup> parsePulverizeGroups(const std::string& text) {
  const std::vector<std::string> lines = splitLines(text);

  // "}\);" as a regular expression is the three characters "});".
  std::vector<BigInt> worthless;
  // Both sections are joined before matching, because their entries may spread over several lines.
  const std::string worthlessText = joined(sectionOf(lines, "var worthless", "});").lines);
  for (const MatchGroups& match : matchWorthlessItems(worthlessText)) {
    worthless.push_back(digitsNumber(match.at(0)));
  }

  // (item number, group index) of every group-list entry, in order.
  std::vector<std::pair<BigInt, BigInt>> entries;
  const std::string groupListText = joined(sectionOf(lines, "var groupList", "});").lines);
  for (const MatchGroups& entry : matchGroupListEntries(groupListText)) {
    // An entry holds one ":[", so at most one match; none when a comma comes
    // first inside the brackets ("30:[,1]"), which leaves the entry without
    // a group index.
    std::vector<MatchGroups> numbers = matchGroupIndex(entry.at(0));
    if (numbers.size() != 1) {
      failAt("67792.user.js", "group list entry " + quoteText(entry.at(0)), "no group index after \"[\"");
    }
    // Item number first, group index second: an entry that puts item 30 in group 1 becomes (30,
    // 1).
    entries.emplace_back(digitsNumber(numbers.front().at(0)), digitsNumber(numbers.front().at(1)));
  }

  // Points into lines, which must therefore stay unchanged until the names have been read.
  const std::string* namesLine = nullptr;
  std::size_t namesLines = 0;
  for (const std::string& line : lines) {
    if (line.find("var groupNames") == std::string::npos) continue;
    ++namesLines;
    namesLine = &line;
  }
  // This check has to come before the loop below, which dereferences namesLine; with no matching
  // line the pointer is still null.
  if (namesLines != 1) {
    throw UserError("67792.user.js: " + std::to_string(namesLines) +
                    " lines hold \"var groupNames\", exactly one must");
  }

  std::vector<PulverizeGroup> groups;
  std::int64_t index = 0;
  // A name's position on the line is its group index, counted from 0: with "A" and "B" on the
  // line, entry (30, 1) puts item 30 in "B".
  for (const MatchGroups& name : matchGroups("\"([^\"]+)\"", *namesLine)) {
    PulverizeGroup group{name.at(0), {}};
    const BigInt groupIndex(index++);
    // Scanning the entries afresh for each name keeps their file order and any repeated items. An
    // entry whose index lies beyond the last name ends up in no group.
    for (const auto& [item, entryIndex] : entries) {
      if (entryIndex == groupIndex) group.second.push_back(item);
    }
    // The worthless items follow those from the group list. If no group has this name, they are
    // not used.
    if (group.first == "Worthless") group.second.insert(group.second.end(), worthless.begin(), worthless.end());
    groups.push_back(std::move(group));
  }
  return groups;
}

// ---------------------------------------------------------------- monster list

std::vector<std::string> splitMonsterBlocks(const std::vector<std::string>& lines, std::vector<std::string> gathered) {
  std::vector<std::string> blocks;
  for (const std::string& line : lines) {
    if (line == "<monsterdata>") {
      // Replaces what was gathered, so lines before the start tag, or from a block that was never
      // closed, don't leak into this one.
      gathered = {line};
    } else if (line == "</monsterdata>") {
      // No start line is required: "x" followed by the end line gives the block "x</monsterdata>".
      // In the same way, lines passed in as gathered can open the first block.
      gathered.push_back(line);
      blocks.push_back(joined(gathered));
      gathered.clear();
    } else {
      gathered.push_back(line);
    }
  }
  return blocks;
}

std::vector<DataRecord> parseMonsterList(const std::string& text) {
  // (record key, element whose text it is)
  static const std::vector<std::pair<std::string, std::string>> fields = {
      {"name", "actual_name"}, {"command", "command"}, {"category", "category"}, {"description", "name"}};
  const std::vector<std::string> blocks = splitMonsterBlocks(splitLines(text));
  std::vector<DataRecord> records;
  records.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    DataRecord record;
    for (const auto& [key, element] : fields) {
      // The opening bracket is part of the pattern, so searching for "name" doesn't also find
      // "actual_name". An empty element counts as present and gives an empty value, and a nested
      // tag inside the element prevents a match.
      std::vector<MatchGroups> matches = matchGroups("<" + element + ">([^<]*)</" + element + ">", blocks[i]);
      if (matches.size() != 1) {
        // The number counts blocks from 1, not lines, because the line positions are lost once a
        // block is joined.
        failAt("faxbot.xml", "monster " + std::to_string(i + 1),
               std::to_string(matches.size()) + " <" + element + "> elements, exactly one must be there");
      }
      record.emplace_back(key, std::move(matches.front().at(0)));
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace tamblor
