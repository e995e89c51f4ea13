#pragma once
// Masking of secrets for console lines and log files. The game session cookie,
// the password fields, the login form's hash fields and the per-session form
// hash "pwd" never appear in clear in a log or on the console; what is sent
// upstream and to hooks is never masked. The mask is "...".
//
// A field is secret by its name as the game reads it: after form decoding
// ("%70wd" is "pwd", "+" a blank) and without regard to case; its name is
// "pwd" or holds "password" ("newpassword", "OldPassword"). A field may also
// follow a ";" (servers that take ";" as a separator do), inside a query or
// inside a decoded value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/records.h"
#include "foundation/uri.h"

namespace tamblor {

inline const std::string kMask = "...";

// A Cookie header value with every value masked, names and separators kept:
// "PHPSESSID=abc; x=1" -> "PHPSESSID=...; x=...". An entry without "=" is
// masked whole.
std::string maskedCookie(const std::string& cookie);
std::optional<std::string> maskedCookie(const std::optional<std::string>& cookie);
inline std::string maskedCookie(const char* cookie) { return maskedCookie(std::string(cookie)); }

// True for a secret field name (decoded): "pwd" or a name that holds
// "password", ignoring case; also a name whose part after its last ";" is one.
bool isSecretFieldName(std::string_view decodedName);

// True when the value of the form field with this name must be masked for a
// request to path: a secret name always; for "/login.php" every field except
// "loginname".
bool isSecretFormField(const std::string& path, const std::string& name);

// True for the field that carries the whole stored settings document to the
// game's settings storage: "bar" of "/actionbar.php". It holds the player's
// tracked state and can be large, so logs show only its length.
bool isSettingsDocumentField(const std::string& path, const std::string& name);

// The parameters with the values of secret fields (isSecretFormField) replaced
// by "...", and that of the settings document field by "<N bytes>"; names and
// order kept; in any other value, a secret field that follows a ";" or "&"
// has its value masked.
FormParams maskFormParams(const std::string& path, const FormParams& params);
OptFormParams maskFormParams(const std::string& path, const OptFormParams& params);

// A text holding a query string or an address, with the values of secret
// query fields masked: "a.php?pwd=0f3e&x=1" -> "a.php?pwd=...&x=1",
// "a.php?x=1;PWD=0f3e" -> "a.php?x=1;PWD=...". A field counts when it follows
// the start of the text, "?", "&" or ";"; its value ends at the next "&", ";",
// "#", blank, quote, "," or closing bracket.
std::string maskQuerySecrets(const std::string& text);

// A text that may hold JSON (also JSON that does not parse, such as a cut
// answer) with the string or plain value of every member whose name is
// secret masked: {"pwd":"0f3e"} -> {"pwd":"..."}. Query fields in the text
// are masked as maskQuerySecrets does.
std::string maskJsonSecrets(const std::string& text);

// The URI as printed (password of the user information masked) with its query
// masked as maskQuerySecrets does.
Uri maskedUri(const Uri& uri);
std::string maskedUriText(const Uri& uri);

// For lines that quote free text in which a request's own secrets may stand
// (a script's error message and traceback): the secret values of the request
// (requestSecretValues) replaced by "..." wherever they occur, longest first,
// then the query fields masked as maskQuerySecrets does.
std::string maskSecretValues(const std::string& text, std::vector<std::string> secrets);
// The secret values of a request to path: those of its secret form fields
// (isSecretFormField) and of every cookie entry. Values shorter than
// kShortestMaskedValue are left out: no form hash or session cookie is that
// short, and masking them would blank ordinary characters all over the line.
inline constexpr std::size_t kShortestMaskedValue = 4;
std::vector<std::string> requestSecretValues(const std::string& path, const FormParams& params,
                                             const std::optional<std::string>& cookie);

// ---- request texts in the text logs (debug, timing, download and retrieval
// lines): masked as above, and no parameter value longer than
// kLoggedValueLimit bytes: a longer one keeps its first kLoggedValueLimit bytes
// followed by "… (N bytes)", N the bytes left out. The page-load logs keep
// whole values.
inline constexpr std::size_t kLoggedValueLimit = 1024;
// The value as a log line shows it.
std::string loggedValue(const std::string& value);
// maskedUri with every query value shortened, and its printed text.
Uri loggedUri(const Uri& uri);
std::string loggedUriText(const Uri& uri);
// A query text ("a=1&b=2") masked and shortened.
std::string loggedQuery(const std::string& query);
// maskFormParams with every value (and name) shortened.
OptFormParams loggedParams(const std::string& path, const OptFormParams& params);
FormParams loggedParams(const std::string& path, const FormParams& params);

}  // namespace tamblor
