#pragma once
// The page-load log: every page the page pipeline fetches for the browser is
// recorded twice, as one line of the character's detailed log for the current
// ascension ("<character>-<ascension>-detailed.txt" in the "detailed log"
// directory) and as one row of the pageloads table of the character's
// page-load log database ("<character>-<ascension>.ascension-log.sqlite3" in
// the "sqlite3 log" directory, opened by the server's database queue).
//
// Detailed line: the printed form of nine (key, value) text pairs, each value
// the printed form of one LogItem field:
//   time, type ("page load"), status, state, session id, requested url,
//   parameters, retrieved url, page text
//
// Secrets never reach either log in clear: the values of secret form fields
// (password, pwd, the login form's hash fields) and of "pwd"/"password" query
// fields are masked, as are the session stateset's "pwd" and a top-level
// "pwd" member of the status JSON; that form hash is also masked wherever it
// stands in the page text (game pages carry it in their links and forms).
// Everything else is written as it is.
#include <optional>
#include <string>
#include <utility>

#include "foundation/records.h"
#include "foundation/sql.h"
#include "foundation/state_sets.h"
#include "foundation/time.h"
#include "foundation/uri.h"

namespace tamblor {

// The statement the server runs once when it opens a page-load log database.
inline const std::string kPageloadsCreateSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// The row insert; the ten parameters in column order (pageloadRowParams).
inline const std::string kPageloadsInsertSql =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The character and ascension number that name a character's logs, read from
// the "session" stateset: the character as stored (it must be a safe file
// name), the ascension number as a canonical decimal integer. A missing key, an
// unsafe name or an ascension that is no integer fails with a UserError.
struct PageLoadLogOwner {
  std::string character;
  std::string ascension;
};
PageLoadLogOwner pageLoadLogOwner(const StateSets& state);

// "<character>-<ascension>-detailed.txt"
std::string detailedLogFileName(const PageLoadLogOwner& owner);
// "<character>-<ascension>.ascension-log.sqlite3"
std::string pageLoadDatabaseFileName(const PageLoadLogOwner& owner);

// The printed five statesets in stateset order, as a tuple:
// (fromList [...],fromList [...],fromList [...],fromList [...],fromList [...])
std::string printedStateSets(const StateSets& state);
// The printed optional: "Nothing" or "Just " + printedStateSets.
std::string printedOptionalStateSets(const std::optional<StateSets>& state);

// [("day",<day map>),("ascension",<ascension map>),("character",<character map>)]
std::string stateSummary(const StateSets& state);

// The item as it may be written to a log: secrets masked (see the top).
LogItem maskedLogItem(const LogItem& item);

// The detailed log line of an item (without the line break). Printable ASCII only.
std::string detailedLogLine(const LogItem& item);
// The ten insert parameters of an item, in column order (the page text moves
// into its parameter).
SqlParams pageloadRowParams(LogItem item);

// Records one page load: reads character and ascension number from the
// session stateset of the context's stateHolder and the session id from its
// connection (each missing one fails before anything is queued), builds the
// LogItem and calls writeLog. Needs a full request context. heldUntilWritten
// goes into the item (see LogItem).
void logPageLoad(Ref ref, const std::string& statusBefore, const ZonedTime& loadTime,
                 const std::optional<StateSets>& stateBefore, const Uri& requestedUrl, const OptFormParams& parameters,
                 const Uri& retrievedUrl, const std::string& pageText, const std::string& statusAfter,
                 const std::optional<StateSets>& stateAfter, std::shared_ptr<const void> heldUntilWritten = nullptr);

// Queues the detailed line (on the log queue, after the debug line
// "writing log: " + file name) and the table row (through the session data's
// queueLogDbAction, which names the database from the context's session
// stateset); returns once both are queued. The item is masked here; its
// heldUntilWritten goes with the row and is released once the row is written.
void writeLog(Ref ref, const std::string& detailedFileName, const LogItem& item);

}  // namespace tamblor
