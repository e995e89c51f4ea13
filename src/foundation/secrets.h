#pragma once
// Masking of secrets for console lines and log files. The game session cookie,
// the "password" form field, the login form's hash fields and the per-session
// form hash "pwd" never appear in clear in a log or on the console; what is
// sent upstream and to hooks is never masked. The mask is "...".
#include <optional>
#include <string>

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

// The parameters with the values of secret fields (isSecretFormField) replaced
// by "...", names and order kept.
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

}  // namespace tamblor
