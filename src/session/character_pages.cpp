/*
 * Reads a character's name, counters, run and day, and other players' numbers, out of game pages
 * by matching regular expressions on their text. The free functions fetch a page through
 * getPageRaw and either wrap its text in a record or take one value from it at once; the records
 * do no matching until an accessor is called, and then match afresh. A player lookup chains the
 * pieces: getPwd supplies the form hash, playerLookupAddress puts it into the address of a chat
 * command, and the player link in the answer yields the number.
 */
#include "session/character_pages.h"

#include <limits>

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/util.h"
#include "session/game_pages.h"
#include "session/state_access.h"

namespace tamblor {

// The patterns are POSIX extended regular expressions, written as raw strings
// so that they read exactly as the game's markup does.
const std::string kTurnsPlayedPattern = R"re(var turnsplayed = ([0-9,]+);)re";
const std::string kTurnsThisRunPattern = R"re(var turnsthisrun = ([0-9,]+);)re";
const std::string kRolloverPattern = R"re(var rollover = ([0-9,]+);)re";
const std::string kPlainNamePattern = R"re(<a [^>]*href="charsheet.php">([^<]+)</a>)re";
const std::string kBoldNamePattern = R"re(<a [^>]*href="charsheet.php"><b>([^<]+)</b></a>)re";
const std::string kPwdHashPattern = R"re(var pwdhash = "([0-9a-f]+)";)re";
const std::string kAscensionsPattern = R"re(>Ascensions:</a></td><td><b>([0-9,]+)</b></td></tr>)re";
const std::string kDaysTotalPattern =
    R"re(<tr><td align=right>Days Played \(total\):</td><td><b>([0-9,]+)</b></td></tr>)re";
const std::string kDaysThisRunPattern =
    R"re(<tr><td align=right>Days Played \(this run\):</td><td><b>([0-9,]+)</b></td></tr>)re";
const std::string kDaysPlayedPattern =
    R"re(<tr><td align=right>Days Played:</td><td><b>([0-9,]+)</b></td></tr>)re";
const std::string kPlayerLinkPattern = R"re(<a target=mainpane href="showplayer.php\?who=([0-9]+)">)re";

namespace {

const std::string kCharpanePath = "/charpane.php";
const std::string kCharsheetPath = "/charsheet.php";

// The group of the only match when the pattern matches exactly once with one group.
std::optional<std::string> singleMatch(const std::string& pattern, const std::string& text) {
  auto matches = matchGroups(pattern, text);
  // Zero matches and several matches both come back as nullopt, so a caller cannot tell them
  // apart. The size test must stand first, because front() on an empty result is undefined.
  if (matches.size() != 1 || matches.front().size() != 1) return std::nullopt;
  return matches.front().front();
}

// The patterns passed here capture digits and commas together, so "1,234" arrives with its comma
// and is read as 1234.
std::int64_t paneNumber(const std::string& pattern, const std::string& text) {
  return parseCommaNumberInt64(getMatchStr(pattern, text));
}

}  // namespace

std::string CharpaneInfo::charName() const {
  // The two patterns cannot match the same link: the plain one needs text directly after the
  // opening tag, where a bold name has "<b>". Two plain links also lead to the bold pattern.
  if (auto plain = singleMatch(kPlainNamePattern, text_)) return *plain;
  return getMatchStr(kBoldNamePattern, text_);
}

std::int64_t CharpaneInfo::turnsplayed() const { return paneNumber(kTurnsPlayedPattern, text_); }
std::int64_t CharpaneInfo::turnsthisrun() const { return paneNumber(kTurnsThisRunPattern, text_); }
std::int64_t CharpaneInfo::rollover() const { return paneNumber(kRolloverPattern, text_); }

std::int64_t CharsheetInfo::ascensionNumber() const {
  auto matches = matchGroups(kAscensionsPattern, text_);
  if (matches.empty()) return 1;  // never ascended: the first run
  if (matches.size() == 1 && matches.front().size() == 1) {
    const std::string& count = matches.front().front();
    const std::int64_t ascensions = parseCommaNumberInt64(count);
    // Tested before the addition, since adding 1 to the largest value would be signed overflow. A
    // count of "1,234" passes and gives run 1235.
    if (ascensions == std::numeric_limits<std::int64_t>::max()) {
      throw UserError("character sheet: the number of ascensions is too large: " + count);
    }
    return ascensions + 1;
  }
  throw UserError("character sheet: cannot read the number of ascensions (" + std::to_string(matches.size()) +
                  " matching rows)");
}

std::int64_t CharsheetInfo::dayThisRun() const {
  auto total = matchGroups(kDaysTotalPattern, text_);
  auto thisRun = matchGroups(kDaysThisRunPattern, text_);
  // This pattern wants the colon right after "Played", so it does not match the "(total)" and
  // "(this run)" rows.
  auto played = matchGroups(kDaysPlayedPattern, text_);
  auto single = [](const std::vector<MatchGroups>& matches) {
    return matches.size() == 1 && matches.front().size() == 1;
  };
  // An ascended character's sheet shows the total and this run's days; one
  // that never ascended shows only the plain row.
  if (single(total) && single(thisRun) && played.empty()) return parseCommaNumberInt64(thisRun.front().front());
  // Requiring the other rows to be absent keeps a half-matched sheet, such as a total without this
  // run's days, from yielding a wrong day; it ends in the error below.
  if (total.empty() && thisRun.empty() && single(played)) return parseCommaNumberInt64(played.front().front());
  throw UserError("character sheet: cannot read the day of this run");
}

CharpaneInfo getCharpaneInfo(Ref ref) { return CharpaneInfo(getPageRaw(ref, kCharpanePath)); }

CharsheetInfo getCharsheetInfo(Ref ref) { return CharsheetInfo(getPageRaw(ref, kCharsheetPath)); }

std::string getPwdHash(Ref ref) { return getMatchStr(kPwdHashPattern, getPageRaw(ref, kCharpanePath)); }

std::string getPwd(Ref ref) {
  // Tested first because getStateValue throws when no state is loaded.
  if (!canReadState(ref)) return getPwdHash(ref);
  if (auto pwd = getStateValue(ref.stateHolder(), kSessionStateset, kPwdKey)) return *pwd;
  throw UserError("getPwd: the loaded session state holds no form hash (\"pwd\")");
}

std::string playerLookupAddress(const std::string& pwd, const std::string& playerName) {
  // The whole command is encoded as one component, so a name such as "A&B" stays inside "graf" and
  // starts no new parameter.
  return "/submitnewchat.php?pwd=" + formEncodeComponent(pwd) +
         "&graf=" + formEncodeComponent("/whois " + playerName);
}

std::optional<BigInt> getPlayerId(const std::string& playerName, Ref ref) {
  // Without loaded state this makes two fetches: the character pane for the hash, then the lookup
  // itself.
  std::string text = getPageRaw(ref, playerLookupAddress(getPwd(ref), playerName));
  auto number = singleMatch(kPlayerLinkPattern, text);
  // Links are counted, not players: two links to the same player also give an absent result.
  if (!number) return std::nullopt;
  return read_e<BigInt>(*number, "Integer");
}

}  // namespace tamblor
