#pragma once
// The character pane ("/charpane.php") and the character sheet
// ("/charsheet.php"), read with POSIX extended regular expressions over the
// whole page text. Nothing is cached: every call fetches its page again.
//
// The records read each field from the page text when it is asked for, so a
// field that cannot be read fails only its own use; the others stay readable.
// Numbers may be comma-grouped ("1,234").
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "foundation/printed_form.h"
#include "foundation/records.h"

namespace tamblor {

// The page patterns.
extern const std::string kTurnsPlayedPattern;
extern const std::string kTurnsThisRunPattern;
extern const std::string kRolloverPattern;
extern const std::string kPlainNamePattern;
extern const std::string kBoldNamePattern;
extern const std::string kPwdHashPattern;
extern const std::string kAscensionsPattern;
extern const std::string kDaysTotalPattern;
extern const std::string kDaysThisRunPattern;
extern const std::string kDaysPlayedPattern;
extern const std::string kPlayerLinkPattern;

// What the character pane shows.
class CharpaneInfo {
 public:
  explicit CharpaneInfo(std::string pageText) : text_(std::move(pageText)) {}
  // The name in the link to the character sheet: the plain link when there is
  // exactly one, else the bold one ("getMatchStr error: " + bold pattern).
  std::string charName() const;
  std::int64_t turnsplayed() const;
  std::int64_t turnsthisrun() const;
  std::int64_t rollover() const;
  const std::string& pageText() const { return text_; }

 private:
  std::string text_;
};

// What the character sheet shows.
class CharsheetInfo {
 public:
  explicit CharsheetInfo(std::string pageText) : text_(std::move(pageText)) {}
  // The number of the current run: the ascensions row's count + 1 (1 without
  // the row); two or more rows fail, and so does a count whose run number
  // does not fit in 64 bits (the number names files and tables).
  std::int64_t ascensionNumber() const;
  // The day of this run: the "this run" row when there is exactly one "total"
  // and one "this run" row and no plain "Days Played" row, or the plain row
  // alone. Every other combination fails.
  std::int64_t dayThisRun() const;
  const std::string& pageText() const { return text_; }

 private:
  std::string text_;
};

// Fetch their page with getPageRaw; only the fetch can fail here.
CharpaneInfo getCharpaneInfo(Ref ref);
CharsheetInfo getCharsheetInfo(Ref ref);

// The form hash of the character pane ("var pwdhash = ...").
std::string getPwdHash(Ref ref);
// The form hash: the "session" key "pwd" when state is loaded (failing when it
// is missing, without fetching), else getPwdHash.
std::string getPwd(Ref ref);

// The game's number of the named player, looked up with the chat command
// "/whois <name>"; absent when the answer links no player or several. The
// number is unbounded, as the game writes it.
std::optional<BigInt> getPlayerId(const std::string& playerName, Ref ref);

// "/submitnewchat.php?pwd=<pwd>&graf=<"/whois " + name>", form-encoded ("#",
// "&", "=", "+" and every character that may not stand in a URI escaped).
std::string playerLookupAddress(const std::string& pwd, const std::string& playerName);

}  // namespace tamblor
