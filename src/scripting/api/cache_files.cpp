/*
 * Turns the reference-data files on disk into typed values for the script functions. The text of a
 * file goes through parseCacheValue, which drops one closing line break, has maybeRead parse the
 * rest as the requested type and throws when that yields nothing. Pulverize groups and choice
 * spoilers then take a second step from generic pairs to their structs. The readers share no
 * state, so they can be called in any order.
 */
#include "scripting/api/cache_files.h"

#include <optional>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/platform.h"
#include "foundation/printed_form.h"
#include "foundation/util.h"

namespace tamblor {
namespace {

// The value's text without the one line break a file may end with.
std::string_view withoutFinalLineBreak(std::string_view text) {
  // The two-byte ending has to be tested first: the "\n" test alone would turn "[]\r\n" into
  // "[]\r". Only one break goes, so "[]\n\n" reaches the parser as "[]\n".
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
  return text;
}

template <typename T>
T parseCacheValue(const std::string& text, const std::string& path, const std::string& expected) {
  auto value = maybeRead<T>(withoutFinalLineBreak(text));
  if (!value) throw UserError("the cache file " + path + " does not hold " + expected);
  return std::move(*value);
}

template <typename T>
T readCacheValue(const std::string& path, const std::string& expected) {
  return parseCacheValue<T>(readCacheFileText(path), path, expected);
}

ChoiceSpoilers choiceSpoilersOf(const CacheRecord& record, std::size_t recordNumber) {
  const std::string where = "the cache file " + kChoiceSpoilersCacheFile + ", record " + std::to_string(recordNumber);
  auto number = firstValue(record, "choice number");
  auto spoilers = firstValue(record, "spoilers");
  if (!number || !spoilers) throw UserError(where + ": no \"choice number\" or no \"spoilers\"");
  auto choice = maybeRead<std::int64_t>(*number);
  if (!choice) throw UserError(where + ": the choice number " + quoteText(*number) + " is no integer");
  // The spoilers value is itself a printed list held inside a text, so it needs a parse of its own
  // after the one that read the records.
  auto options = maybeRead<std::vector<std::string>>(*spoilers);
  if (!options) throw UserError(where + ": the spoilers are not a printed list of texts");
  return {*choice, std::move(*options)};
}

}  // namespace

std::string readCacheFileText(const std::string& path) { return readFileContents(path); }

std::vector<CacheRecord> parseRecordList(const std::string& text, const std::string& path) {
  return parseCacheValue<std::vector<CacheRecord>>(text, path, "a printed list of records");
}

std::vector<CacheRecord> readMonsterList() {
  return parseRecordList(readCacheFileText(kMonsterListCacheFile), kMonsterListCacheFile);
}

std::vector<std::string> readSemirareEncounters() {
  return readCacheValue<std::vector<std::string>>(kSemirareCacheFile, "a printed list of texts");
}

std::vector<PulverizeGroup> readPulverizeGroups() {
  auto pairs = readCacheValue<std::vector<std::pair<std::string, std::vector<std::int64_t>>>>(
      kPulverizeGroupsCacheFile, "a printed list of (group name, item numbers) pairs");
  std::vector<PulverizeGroup> groups;
  groups.reserve(pairs.size());
  // The non-const binding lets names and item lists be moved out of pairs, which is not read
  // again.
  for (auto& [name, items] : pairs) groups.push_back({std::move(name), std::move(items)});
  return groups;
}

std::vector<ChoiceSpoilers> readChoiceSpoilers() {
  std::vector<CacheRecord> records = parseRecordList(readCacheFileText(kChoiceSpoilersCacheFile), kChoiceSpoilersCacheFile);
  std::vector<ChoiceSpoilers> choices;
  choices.reserve(records.size());
  // Error texts count records from 1, so a fault in records[0] is reported as "record 1".
  for (std::size_t i = 0; i < records.size(); ++i) choices.push_back(choiceSpoilersOf(records[i], i + 1));
  return choices;
}

}  // namespace tamblor
