#pragma once
// Masking of secrets for console lines and log files. The game session cookie,
// the "password" form field, the login form's hash fields and the per-session
// form hash "pwd" never appear in clear in a log or on the console; what is
// sent upstream and to hooks is never masked. The mask is "...".
#include <optional>
#include <string>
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

// True when the value of the form field with this name must be masked for a
// request to path: "password" and "pwd" always; for "/login.php" every field
// except "loginname".
bool isSecretFormField(const std::string& path, const std::string& name);

// True for the field that carries the whole stored settings document to the
// game's settings storage: "bar" of "/actionbar.php". It holds the player's
// tracked state and can be large, so logs show only its length.
bool isSettingsDocumentField(const std::string& path, const std::string& name);

// The parameters with the values of secret fields (isSecretFormField) replaced
// by "...", and that of the settings document field by "<N bytes>"; names and
// order kept.
FormParams maskFormParams(const std::string& path, const FormParams& params);
OptFormParams maskFormParams(const std::string& path, const OptFormParams& params);

// A text holding a query string or an address, with the values of the query
// fields "pwd" and "password" masked: "a.php?pwd=0f3e&x=1" -> "a.php?pwd=...&x=1".
// A field counts when it follows the start of the text, "?", "&" or ";".
std::string maskQuerySecrets(const std::string& text);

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

}  // namespace tamblor
