// Fuzzes the reference-data parsers with any downloaded text: the text as a
// tab-separated data table through each row parser (items, fullness and
// spleen, recipes) and the item records built from them, and as the semirare
// source, the two user scripts (choice spoilers, pulverize groups) and the
// bot's monster list. A parser may refuse a text with a UserError; what it
// accepts must print as a cache file that reads back as the same data. On
// short texts each matcher of the sources' patterns must give what the
// regular-expression search gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/data_download.h"
#include "data/data_parsers.h"
#include "data/source_patterns.h"
#include "foundation/http/message.h"
#include "foundation/printed_form.h"
#include "fuzz_support.h"

namespace {

using tamblor::fuzz::readsOrRefuses;

// The cache file of a data set reads back as that data set.
template <typename T>
void checkCacheFile(const T& data) {
  std::optional<T> again = tamblor::maybeRead<T>(tamblor::printed(data));
  if (!again || !(*again == data)) tamblor::fuzz::fault("a cache file does not read back as its data");
}

template <typename Entry, typename Parser>
std::vector<Entry> tableEntries(const std::vector<tamblor::DataTableRow>& rows, Parser parse) {
  std::vector<Entry> entries;
  for (const auto& row : rows) {
    if (std::optional<Entry> entry = parse(row)) entries.push_back(std::move(*entry));
  }
  return entries;
}

// The regular-expression search reads a text once from every start, so it is
// asked only about texts this short.
constexpr std::size_t kComparedTextBound = 512;

void checkMatchers(const std::string& text) {
  struct Matcher {
    const std::string& pattern;
    std::vector<tamblor::MatchGroups> (*match)(const std::string&);
  };
  static const Matcher matchers[] = {
      {tamblor::kSemirarePattern, tamblor::matchSemirareEntries},
      {tamblor::kChoiceSpoilerPattern, tamblor::matchChoiceSpoilerEntries},
      {tamblor::kWorthlessItemPattern, tamblor::matchWorthlessItems},
      {tamblor::kGroupListEntryPattern, tamblor::matchGroupListEntries},
      {tamblor::kGroupIndexPattern, tamblor::matchGroupIndex},
  };
  for (const Matcher& matcher : matchers) {
    if (matcher.match(text) != tamblor::matchGroups(matcher.pattern, text)) {
      tamblor::fuzz::fault("a matcher and its regular expression disagree");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A download is one answer body.
  auto input = tamblor::fuzz::inputText(data, size, tamblor::kMaxBodyBytes);
  if (!input) return 0;
  const std::string& text = *input;
  if (text.size() <= kComparedTextBound) checkMatchers(text);

  const std::vector<tamblor::DataTableRow> rows = tamblor::dataTableRows(text);
  const auto items = tableEntries<tamblor::ItemRow>(rows, tamblor::parseItemRow);
  const auto named = tableEntries<tamblor::NamedNumber>(rows, tamblor::parseFullnessOrSpleenRow);
  const auto records = tamblor::buildItemRecords(items, named, named);
  if (records.size() != items.size()) tamblor::fuzz::fault("one item record per item row");
  checkCacheFile(records);
  if (!tamblor::holdsCheckItem(records)) (void)tamblor::itemCheckFailureLines(records);
  checkCacheFile(tableEntries<tamblor::Recipe>(rows, tamblor::parseConcoctionRow));

  readsOrRefuses([&] { checkCacheFile(tamblor::parseSemirares(text)); });
  readsOrRefuses([&] { checkCacheFile(tamblor::parseChoiceSpoilers(text)); });
  readsOrRefuses([&] { checkCacheFile(tamblor::parsePulverizeGroups(text)); });
  readsOrRefuses([&] { checkCacheFile(tamblor::parseMonsterList(text)); });
  return 0;
}
