/*
 * Turns detailed page-load logs, plain or bzip2-compressed, into HTML: an index of the logs in a
 * directory, or a summary of one log's turns. For a page, file chunks pass through LineSplitter,
 * each line through parseLogEntry, and each usable entry into TurnSummary, so the log is never
 * held whole. TurnSummary keeps one action per finished turn and names the actions only in finish,
 * because the adventure links that name them are collected along the way. Malformed lines end the
 * page with a UserError that carries the line number, while lines that merely lack a needed field
 * are skipped.
 */
#include "data/log_viewer.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <tuple>
#include <utility>

#include "data/bzip2_stream.h"
#include "data/file_chunks.h"
#include "foundation/console.h"
#include "foundation/data_dirs.h"
#include "foundation/errors.h"
#include "foundation/html.h"
#include "foundation/util.h"
#include "session/game_api.h"

namespace tamblor {

namespace {

constexpr std::size_t kLogReadChunk = 65536;
const std::string kPlainSuffix = "-detailed.txt";
const std::string kArchiveSuffix = "-detailed.txt.bz2";
// Compared with the whole page text, so a page that merely contains these words is not dropped.
const std::string kInAFight = "no|in a fight";

std::string lineError(std::int64_t lineNumber, const std::string& what) {
  return "log line " + std::to_string(lineNumber) + ": " + what;
}

// The first value of the key among the line's pairs.
const std::string* firstField(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<std::string> jsonText(const rapidjson::Value& object, const char* name) {
  auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsString()) return std::nullopt;
  // The length is passed so that a text with an embedded null character is not cut short.
  return std::string(member->value.GetString(), member->value.GetStringLength());
}

struct StatusFields {
  std::int64_t turns;
  std::optional<LastAdventure> lastAdventure;
};

// The turn count and the last adventure of a logged status text.
StatusFields readStatus(std::int64_t lineNumber, const std::string& statusText) {
  auto document = decodeJsonTop(statusText, false);
  if (!document) throw UserError(lineError(lineNumber, "the status is not a JSON object"));
  auto status = document->FindMember("status");
  if (status == document->MemberEnd() || !status->value.IsObject()) {
    throw UserError(lineError(lineNumber, "the status has no \"status\" object"));
  }
  auto turns = status->value.FindMember("turnsthisrun");
  if (turns == status->value.MemberEnd()) throw UserError(lineError(lineNumber, "the status has no \"turnsthisrun\""));
  StatusFields fields{jsonInteger(turns->value, lineError(lineNumber, "\"turnsthisrun\"")), std::nullopt};
  auto last = status->value.FindMember("lastadv");
  // A missing or incomplete "lastadv" is no error yet: parseLogEntry objects to it only when the
  // line is otherwise usable.
  if (last != status->value.MemberEnd() && last->value.IsObject()) {
    auto name = jsonText(last->value, "name");
    auto link = jsonText(last->value, "link");
    if (name && link) fields.lastAdventure = LastAdventure{*name, *link};
  }
  return fields;
}

// The last adventure's link as an address from the game's root: a relative
// link is resolved against "/" (dot segments removed) and stays relative.
Uri resolveAgainstRoot(const std::string& link) {
  auto reference = parseUriReference(link);
  if (!reference) throw UserError("last adventure link is not a URI reference: " + quoteText(link));
  // The host is a placeholder that gives resolveUri an absolute base; the parts it lends are taken
  // off again below.
  static const Uri root = mkUri("http://root.invalid/");
  Uri resolved = resolveUri(root, *reference);
  // Only what the link did not bring itself is removed: "adventure.php?adv=3" ends as
  // "/adventure.php?adv=3", while "//host/x" keeps its authority and a link with a scheme stays as
  // resolved.
  if (!reference->scheme) {
    resolved.scheme.reset();
    if (!reference->authority) resolved.authority.reset();
  }
  return resolved;
}

// t + 1 in decimal, also for the largest turn count.
std::string oneBased(std::int64_t turns) {
  // Adding 1 to the largest value would be signed overflow, so its successor is spelled out.
  if (turns == std::numeric_limits<std::int64_t>::max()) return "9223372036854775808";
  return std::to_string(turns + 1);
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// ---- the index

struct IndexedLog {
  std::string character;
  BigInt ascension;
  bool archived;
};

std::vector<IndexedLog> indexedLogs(const std::string& directory) {
  // The points are literal: only the two endings of a log's files count.
  static const std::string pattern = "^(.+)-([0-9]+)-detailed(\\.txt|\\.txt\\.bz2)$";
  std::vector<IndexedLog> logs;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    // The pattern is anchored at both ends, so a name matches once or not at all. The first group
    // is greedy: "a-1-2-detailed.txt" belongs to character "a-1", ascension 2.
    auto matches = matchGroups(pattern, entry.path().filename().string());
    if (matches.size() != 1) continue;
    const MatchGroups& groups = matches.front();
    // The second group holds at least one digit and nothing else, which is what the unchecked
    // dereference relies on. BigInt sets no limit on how many digits a file name may have.
    logs.push_back(IndexedLog{groups[0], *BigInt::fromDecimal(groups[1]), groups[2] == ".txt.bz2"});
  }
  // renderLogIndex needs each character's logs side by side. Within a character the highest
  // ascension comes first, and a plain log precedes an archive of the same number.
  std::sort(logs.begin(), logs.end(), [](const IndexedLog& a, const IndexedLog& b) {
    if (a.character != b.character) return a.character < b.character;
    if (!(a.ascension == b.ascension)) return b.ascension < a.ascension;
    return !a.archived && b.archived;
  });
  return logs;
}

std::string indexLink(const IndexedLog& log) {
  std::string number = log.ascension.toString();
  // Nothing here needs HTML escaping: logNameQueryText leaves only letters, digits, "-", "_" and
  // percent escapes.
  std::string link = "<a href=\"custom-logs?which=" + logNameQueryText(log.character) + "-" + number + "\">" +
                     number + "</a>";
  return log.archived ? "<small>" + link + "</small>" : link;
}

}  // namespace

// ---------------------------------------------------------------- lines

void LineSplitter::feed(std::string_view bytes) {
  // Chunks may end anywhere in a line; the unfinished rest waits in partial_ for the next call.
  // After "ab\ncd" the visitor has seen "ab", and a following "\n" delivers "cd". An empty line is
  // visited as an empty text.
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    partial_.append(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    std::string line;
    // The swap empties partial_ before the visitor runs, so the next line starts clean even if the
    // visitor throws.
    line.swap(partial_);
    visit_(line);
  }
}

// Delivers a last line that has no line break. A text that ends with one leaves partial_ empty, so
// no extra empty line is visited.
void LineSplitter::finish() {
  if (partial_.empty()) return;
  std::string line;
  line.swap(partial_);
  visit_(line);
}

void forEachLineOfFile(const std::string& path, bool archived, const LineVisitor& visit) {
  LineSplitter lines(visit);
  InputFile file(path);
  if (archived) {
    Bzip2Decompressor decompressor([&lines](std::string_view chunk) { lines.feed(chunk); });
    for (auto chunk = file.readChunk(kLogReadChunk); !chunk.empty(); chunk = file.readChunk(kLogReadChunk)) {
      decompressor.write(chunk);
    }
    decompressor.finish();
  } else {
    for (auto chunk = file.readChunk(kLogReadChunk); !chunk.empty(); chunk = file.readChunk(kLogReadChunk)) {
      lines.feed(chunk);
    }
  }
  // Must come after the last chunk has been fed, or an unfinished line would be delivered in two
  // pieces.
  lines.finish();
}

// ---------------------------------------------------------------- one log line

std::optional<LogEntry> parseLogEntry(std::int64_t lineNumber, const std::string& line) {
  auto pairs = maybeRead<std::vector<std::pair<std::string, std::string>>>(line);
  if (!pairs) throw UserError(lineError(lineNumber, "not a printed list of (key, value) texts"));
  // An absent key and a value that does not decode both give an empty optional. The return type is
  // the decoder's own optional type, so one helper serves all the fields.
  auto decoded = [&pairs](const std::string& key, auto decode) -> decltype(decode(std::string())) {
    const std::string* value = firstField(*pairs, key);
    if (!value) return std::nullopt;
    return decode(*value);
  };
  auto statusText = decoded("status", [](const std::string& v) { return maybeRead<std::string>(v); });
  auto requestedUrl = decoded("requested url", [](const std::string& v) { return parseUriReference(v); });
  auto parameters = decoded("parameters", [](const std::string& v) { return maybeRead<OptFormParams>(v); });
  auto retrievedUrl = decoded("retrieved url", [](const std::string& v) { return parseUriReference(v); });
  auto pageText = decoded("page text", [](const std::string& v) { return maybeRead<std::string>(v); });
  auto time = decoded("time", [](const std::string& v) { return maybeRead<ZonedTime>(v); });

  std::optional<StatusFields> status;
  // A status that decodes as text but has the wrong structure throws here, even on a line that the
  // checks below would have skipped.
  if (statusText) status = readStatus(lineNumber, *statusText);
  std::optional<std::int64_t> turns;
  if (status) turns = status->turns;
  // Printed for skipped lines too, and before requestedUrl is moved into the entry.
  consoleLine(printed(std::make_tuple(lineNumber, turns, requestedUrl, time)));

  // These two checks come before the one for the last adventure, so a fight page or an incomplete
  // line without "lastadv" is skipped rather than ending the whole summary.
  if (pageText && *pageText == kInAFight) return std::nullopt;
  if (!status || !requestedUrl || !parameters || !retrievedUrl || !pageText) return std::nullopt;
  if (!status->lastAdventure) {
    throw UserError(lineError(lineNumber, "the status has no \"lastadv\" with a \"name\" and a \"link\""));
  }
  return LogEntry{status->turns, std::move(*requestedUrl), std::move(*parameters), std::move(*retrievedUrl),
                  std::move(*status->lastAdventure)};
}

// ---------------------------------------------------------------- the summary

bool isIgnoredPath(const std::string& path) {
  static const std::vector<std::string> ignored = {"/store.php",  "/inv_equip.php", "/skills.php",
                                                   "/actionbar.php", "/choice.php", "/fight.php",
                                                   "/api.php",    "/charpane.php"};
  return std::find(ignored.begin(), ignored.end(), path) != ignored.end();
}

// The address's own parameters are placed before the extra ones, and "adv" is looked up only when
// "snarfblat" is absent. Leading digits are enough: "15x" gives 15, while "x15" gives nothing,
// without a second try at "adv".
std::optional<BigInt> zoneNumber(const Uri& address, const FormParams& extra) {
  FormParams params = uriQueryParams(address).value_or(FormParams{});
  params.insert(params.end(), extra.begin(), extra.end());
  auto value = firstValue(params, "snarfblat");
  if (!value) value = firstValue(params, "adv");
  if (!value) return std::nullopt;
  std::size_t digits = 0;
  while (digits < value->size() && (*value)[digits] >= '0' && (*value)[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  return BigInt::fromDecimal(std::string_view(*value).substr(0, digits));
}

// Names a request after the last adventure it matches: an /adventure.php request needs a link with
// the same zone number, a /main.php request takes the first link with that path. The first match
// in the list wins. Otherwise the text holds the address and parameters, which keeps different
// unknown requests apart.
ActionClass classifyAction(const LastAdventureList& lastAdventures, const Uri& requestedUrl,
                           const OptFormParams& parameters) {
  const std::string& path = requestedUrl.path;
  if (path == "/adventure.php") {
    if (auto zone = zoneNumber(requestedUrl, parameters.value_or(FormParams{}))) {
      for (const auto& [link, name] : lastAdventures) {
        // zone always holds a value here, so a link without a number never matches.
        if (link.path == path && zoneNumber(link, {}) == zone) return ActionClass{true, name};
      }
    }
  } else if (path == "/main.php") {
    for (const auto& [link, name] : lastAdventures) {
      if (link.path == "/main.php") return ActionClass{true, name};
    }
  }
  return ActionClass{false, requestedUrl.toString() + " ???    " + printed(parameters)};
}

// Entries must arrive in log order, because a change of the turn count is what ends a turn. The
// adventure is recorded for every entry, including those whose requested path is ignored.
void TurnSummary::add(const LogEntry& entry) {
  Uri link = resolveAgainstRoot(entry.lastAdventure.link);
  std::pair<std::string, std::string> key(link.toString(), entry.lastAdventure.name);
  // seenAdventures_ stays sorted for this binary search, while lastAdventures_ keeps the order of
  // first appearance, on which classifyAction's choice depends.
  auto seen = std::lower_bound(seenAdventures_.begin(), seenAdventures_.end(), key);
  if (seen == seenAdventures_.end() || *seen != key) {
    seenAdventures_.insert(seen, key);
    lastAdventures_.emplace_back(std::move(link), entry.lastAdventure.name);
  }

  // The old turn is closed before this entry is stored, or its action would be overwritten by one
  // of the new turn.
  if (currentTurns_ && entry.turns != *currentTurns_) closeTurn();
  if (!currentTurns_) currentTurns_ = entry.turns;
  // A later request replaces an earlier one of the same turn, but an ignored path does not:
  // /adventure.php followed by /fight.php leaves /adventure.php as the turn's action.
  if (!isIgnoredPath(entry.requestedUrl.path)) {
    currentAction_ = TurnAction{entry.turns, entry.requestedUrl, entry.parameters};
  }
}

// A turn in which only ignored paths were requested has no action and leaves no trace in
// turnActions_.
void TurnSummary::closeTurn() {
  if (currentAction_) turnActions_.push_back(std::move(*currentAction_));
  currentAction_.reset();
  currentTurns_.reset();
}

std::vector<std::string> TurnSummary::finish() {
  // Works on a copy, so the entry added below does not end up in the collected list.
  LastAdventureList lastAdventures = lastAdventures_;
  lastAdventures.emplace_back(mkUri("/hiddencity.php"), "The Hidden City");
  consoleLine("lastadvstuff:");
  for (const auto& pair : lastAdventures) consoleLine("  " + printed(pair));

  // The current turn (the last group) may still be going on: it is left out.
  std::vector<std::string> lines;
  std::size_t first = 0;
  while (first < turnActions_.size()) {
    ActionClass action = classifyAction(lastAdventures, turnActions_[first].requestedUrl,
                                        turnActions_[first].parameters);
    std::size_t last = first;
    // Extends the run while the next turn classifies the same as the first. Counts 4, 5 and 6 with
    // one action give "[5-7]". The range shows only the run's ends, so counts 4 and 7 alone give
    // "[5-8]".
    while (last + 1 < turnActions_.size() &&
           classifyAction(lastAdventures, turnActions_[last + 1].requestedUrl, turnActions_[last + 1].parameters) ==
               action) {
      ++last;
    }
    std::string range = oneBased(turnActions_[first].turns);
    if (last > first) range += "-" + oneBased(turnActions_[last].turns);
    lines.push_back("[" + range + "] " + action.text + (action.known ? "" : " -- ???"));
    // last is never below first, so each round consumes at least one action and the loop ends.
    first = last + 1;
  }
  return lines;
}

std::vector<std::string> summarizeTurns(const std::vector<LogEntry>& entries) {
  TurnSummary summary;
  for (const auto& entry : entries) summary.add(entry);
  return summary.finish();
}

std::vector<std::string> renderLogLinesFrom(const LineProducer& produce) {
  TurnSummary summary;
  std::int64_t lineNumber = 0;
  std::size_t entries = 0;
  produce([&](const std::string& line) {
    // The number is raised for every line, skipped ones included, so that errors name the true
    // line of the file, counted from 1.
    if (auto entry = parseLogEntry(++lineNumber, line)) {
      ++entries;
      summary.add(*entry);
    }
  });
  // Reached only when no line threw; the count covers usable entries, not lines.
  consoleLine("parsed length OK: " + std::to_string(entries));
  return summary.finish();
}

std::vector<std::string> renderLogLines(const std::string& text) {
  return renderLogLinesFrom([&text](const LineVisitor& visit) {
    LineSplitter lines(visit);
    lines.feed(text);
    lines.finish();
  });
}

// ---------------------------------------------------------------- the pages

std::string renderLogIndex(const std::string& directory) {
  std::vector<IndexedLog> logs = indexedLogs(directory);
  std::string rows;
  for (std::size_t first = 0; first < logs.size();) {
    std::vector<std::string> links;
    std::size_t next = first;
    // Gathers one character's links into one row, relying on the sorted order. The first log
    // always matches itself, so next ends beyond first.
    for (; next < logs.size() && logs[next].character == logs[first].character; ++next) {
      links.push_back(indexLink(logs[next]));
    }
    rows += "<tr><td>" + escapeHtml(logs[first].character) + "</td><td>" + joined(links, ", ") + "</td></tr>\n";
    first = next;
  }
  return "<html><table>\n" + rows + "</table></html>";
}

std::string renderLogPage(const std::string& directory, const std::string& logName) {
  // Must precede the paths below, which join the name to the directory unchanged.
  validateFileName(logName);
  std::string archive = directory + logName + kArchiveSuffix;
  std::string plain = directory + logName + kPlainSuffix;
  // When both files exist the archive is read and the plain log is ignored.
  bool archived = pathExists(archive);
  if (!archived && !pathExists(plain)) throw UserError("no log named " + quoteText(logName));
  std::vector<std::string> lines;
  // The summary is finished before any HTML is built, so a failure never gives half a page. Only
  // decompression errors are reworded here; UserError and file errors pass through as they are.
  try {
    lines = renderLogLinesFrom(
        [&](const LineVisitor& visit) { forEachLineOfFile(archived ? archive : plain, archived, visit); });
  } catch (const Bzip2Error& error) {
    throw UserError("the archive of log " + quoteText(logName) + " does not decompress: " + error.what());
  }
  std::string page = "<html><pre>";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) page += '\n';
    // Lines carry adventure names and addresses taken from the log, so they are escaped before
    // they enter the page.
    page += escapeHtml(lines[i]);
  }
  return page + "</pre></html>";
}

std::string renderCustomLogs(const std::optional<std::string>& logName) {
  std::string directory = getDirectoryFor("detailed log");
  return logName ? renderLogPage(directory, *logName) : renderLogIndex(directory);
}

std::string logNameQueryText(const std::string& logName) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char matters: a byte of 128 or more would be negative in a signed char, and the shift
  // below would index outside hex. The byte 0xC3 becomes "%C3", and a space "%20".
  for (unsigned char c : logName) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string logNameFromQueryText(const std::string& queryText) { return urlDecode(queryText); }

}  // namespace tamblor
