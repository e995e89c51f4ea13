#pragma once
// Small helpers used by every subsystem: regular-expression matching with
// capture groups, the MD5 hex digest and the session id derived from the
// game's session cookie, comma-grouped numbers, URL-encoded form data and the
// query parameters of a URI, environment settings and the version texts.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/printed_form.h"
#include "foundation/records.h"
#include "foundation/state_sets.h"
#include "foundation/uri.h"

namespace tamblor {

// ---- regular expressions
// Patterns are POSIX extended regular expressions matched leftmost-longest:
// case-sensitive, not multi-line ("." and "[^x]" match a line feed; "^" and "$"
// anchor only at the ends of the whole text), no "\d"-style escapes. Texts may
// hold NUL characters. A pattern that does not compile fails with a UserError.

// One match: its capture groups 1..n as texts (a group that took no part in
// the match is the empty text); the whole match is not included.
using MatchGroups = std::vector<std::string>;

// All non-overlapping matches from left to right. After an empty match the
// search goes on one character further.
std::vector<MatchGroups> matchGroups(const std::string& pattern, const std::string& text);

// The text of the only group of the only match; fails with the UserError
// "getMatchStr error: " + pattern unless there is exactly one match with
// exactly one group.
std::string getMatchStr(const std::string& pattern, const std::string& text);

// ---- digests and the session id
// MD5 (RFC 1321) of the bytes of the text, as 32 lowercase hex digits.
std::string md5Hex(const std::string& text);

// The session id of a browser's Cookie header: md5Hex of the value of the only
// "PHPSESSID=([0-9a-z]+)" match; absent without a cookie or with zero or
// several matches. Never the raw cookie value.
std::optional<std::string> sessionIdFromCookie(const std::optional<std::string>& cookie);

// (sessionIdFromCookie of the context's connection cookie, the statesets
// currently held). Reads connection and stateHolder: not for log-only contexts.
std::pair<std::optional<std::string>, std::optional<StateSets>> getSessionIdAndState(Ref ref);

// True when the context's stateHolder holds statesets.
bool canReadState(Ref ref);

// ---- numbers
// The integer written in the text once every "," is removed, read as
// maybeRead does ("1,234" -> 1234); fails with a UserError otherwise.
BigInt parseCommaNumber(const std::string& text);
// The same, converted to a machine integer; a number out of range also fails.
std::int64_t parseCommaNumberInt64(const std::string& text);

// ---- URL-encoded form data
// Decodes "+" as a blank and "%" with two hex digits as that byte; any other
// "%" stays as it is.
std::string urlDecode(const std::string& text);
// Encodes for form data: letters, digits and "-_.*" stay, a blank becomes "+",
// every other byte "%XX" (uppercase hex). This is the encoding of the form
// bodies posted to the game server; it escapes "~" and the reserved
// characters that formEncodeComponent keeps, so the two are not
// interchangeable: each keeps the bytes its peers have always been sent.
std::string urlEncode(const std::string& text);
// Splits form data at "&" into fields and each field at its first "=" into
// name and value (a field without "=" has the empty value), both decoded.
// The empty text gives no fields.
FormParams decodeFormData(const std::string& data);
// The inverse: name=value pairs joined by "&", both encoded.
std::string encodeFormData(const FormParams& params);

// One name or value of a query written into an address (make_href,
// submit_page, the player lookup). A blank becomes "+". The characters that
// may stand in a URI as they are (letters, digits, "-._~" and the reserved
// characters) stay, except those that would change how the query reads: "&",
// "=", "+" (field structure), "#" (it would cut the address into a fragment)
// and "%" (a literal percent sign would be read as the start of an escape).
// Everything else, every byte from 0x80 up included, is written as "%XX" with
// uppercase hex digits. "[" and "]" stay: see escapeBrackets.
std::string formEncodeComponent(const std::string& text);

// The text with every "[" written as "%5B" and every "]" as "%5D". The game's
// array-style field names ("whichitem[]") put brackets into query strings,
// but a URI may not hold them as they are.
std::string escapeBrackets(std::string_view text);

// The value of the first pair named exactly `name` (a form field, an answer
// header); absent when there is none.
std::optional<std::string> firstValue(const FormParams& pairs, const std::string& name);

// The query of the URI (without "?") as form data; absent when the URI has no
// query part; "?" alone gives an empty list.
OptFormParams uriQueryParams(const Uri& uri);

// ---- environment and version
// The value of the environment variable with exactly this name, or absent.
std::optional<std::string> getEnvSetting(const std::string& name);
// setenv and unsetenv may move the environment while another thread reads
// it. The server itself never changes its environment; whatever does (tests)
// holds this mutex while it does, and so does a thread that reads the
// environment on behalf of another (the stock of prepared Lua states).
std::mutex& environmentChangeMutex();

inline const std::string versionNumber = "2.24-testing";
inline const std::string versionString = "tamblor/" + versionNumber;

}  // namespace tamblor
