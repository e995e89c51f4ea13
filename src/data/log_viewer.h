#pragma once
// The log viewer: the detailed page-load logs of the "detailed log"
// directory as the system's own HTML pages. Without a log name an index of
// every log, one row per character; with a log name ("<character>-<n>", the
// names' common part) a summary of that ascension with one line per run of
// turns spent on the same adventure. A log is read from its bzip2 archive
// ("<name>-detailed.txt.bz2") when there is one, else from the plain file
// ("<name>-detailed.txt").
//
// Logs are read and summarised line by line as they stream from the file or
// the decompressor: the memory a page needs grows with the longest line and
// the number of turns, not with the size of the log.
//
// Every text from outside that reaches a page (character names, adventure
// names, addresses and parameters from the log) is HTML-escaped; the visible
// text stays the same. Log names in the index's links are percent-encoded
// (only letters, digits, "-" and "_" stay), so that blanks, points and other
// characters survive the browser and the "which=" parameter, and
// logNameFromQueryText decodes them again.
//
// Failures (UserError unless said otherwise) fail the page: a log that exists
// in neither form, an unsafe log name, an archive that does not decompress
// (Bzip2Error), a line that is not a printed list of text pairs, a status
// that is no JSON object or lacks "status" or a usable "turnsthisrun", an
// entry without a last adventure, and a last-adventure link that is no URI
// reference.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/printed_form.h"
#include "foundation/records.h"
#include "foundation/time.h"
#include "foundation/uri.h"

namespace tamblor {

// ---- reading a log's lines

using LineVisitor = std::function<void(const std::string& line)>;

// Cuts a stream of bytes into lines at line feeds (without them). A final
// line feed ends the last line; text after the last line feed is one more line.
class LineSplitter {
 public:
  explicit LineSplitter(LineVisitor visit) : visit_(std::move(visit)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  LineVisitor visit_;
  std::string partial_;
};

// Calls visit for every line of a log file, plain or a bzip2 archive.
void forEachLineOfFile(const std::string& path, bool archived, const LineVisitor& visit);

// ---- one log line

struct LastAdventure {
  std::string name;
  std::string link;  // as the game gives it, relative to the game's root
};

// What one usable log line yields.
struct LogEntry {
  std::int64_t turns = 0;
  Uri requestedUrl;
  OptFormParams parameters;
  Uri retrievedUrl;
  LastAdventure lastAdventure;
};

// The entry of the line numbered lineNumber (from 1); absent for a line
// whose page text is exactly "no|in a fight" and for one that lacks the
// status, requested address, parameters, retrieved address or page text.
// Prints the console line: printed (lineNumber, optional turns, optional
// requested address, optional time).
std::optional<LogEntry> parseLogEntry(std::int64_t lineNumber, const std::string& line);

// ---- the summary

// The paths of page loads that never stand for a turn.
bool isIgnoredPath(const std::string& path);

// The zone of an address: the first "snarfblat", else the first "adv", among
// the address's query parameters followed by extra; its leading decimal
// integer. Absent when neither is there or the value does not begin with a
// digit.
std::optional<BigInt> zoneNumber(const Uri& address, const FormParams& extra);

// An adventure name (known) or the description of an action that matches no
// last adventure: address + " ???    " + printed optional parameters.
struct ActionClass {
  bool known = false;
  std::string text;
  bool operator==(const ActionClass&) const = default;
};

// (address resolved against "/", name) pairs in the order they first occur.
using LastAdventureList = std::vector<std::pair<Uri, std::string>>;

ActionClass classifyAction(const LastAdventureList& lastAdventures, const Uri& requestedUrl,
                           const OptFormParams& parameters);

// Builds the summary from the entries as they come: keeps one page load per
// turn and the distinct last adventures, never the entries themselves.
class TurnSummary {
 public:
  void add(const LogEntry& entry);
  // Prints "lastadvstuff:" and a line "  " + printed (address, name) per last
  // adventure, then yields the summary lines. The turn in progress (the last
  // group of equal turns) is left out.
  std::vector<std::string> finish();

 private:
  struct TurnAction {
    std::int64_t turns;
    Uri requestedUrl;
    OptFormParams parameters;
  };
  void closeTurn();

  std::vector<std::pair<std::string, std::string>> seenAdventures_;  // (link text, name), sorted
  LastAdventureList lastAdventures_;
  std::vector<TurnAction> turnActions_;  // one per finished turn that has one
  std::optional<std::int64_t> currentTurns_;
  std::optional<TurnAction> currentAction_;  // last not-ignored page load of the current turn
};

std::vector<std::string> summarizeTurns(const std::vector<LogEntry>& entries);

// Parses every line the producer delivers (numbered from 1), prints
// "parsed length OK: " + the number of entries and yields the summary lines.
using LineProducer = std::function<void(const LineVisitor& visit)>;
std::vector<std::string> renderLogLinesFrom(const LineProducer& produce);
// The same over the whole text of a log.
std::vector<std::string> renderLogLines(const std::string& text);

// ---- the pages

// The index page of the logs in the directory (ending with "/").
std::string renderLogIndex(const std::string& directory);
// The summary page of one log in the directory.
std::string renderLogPage(const std::string& directory, const std::string& logName);
// The index (no log name) or the log page, over the "detailed log" directory.
std::string renderCustomLogs(const std::optional<std::string>& logName);

// The log name as the index writes it into a link, and back.
std::string logNameQueryText(const std::string& logName);
std::string logNameFromQueryText(const std::string& queryText);

}  // namespace tamblor
