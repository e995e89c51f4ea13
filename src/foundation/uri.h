#pragma once
// A parsed URI reference (RFC 3986): an absolute address such as
// "http://host:8080/a.php?x=1" or a relative reference such as "/charpane.php".
// Components are kept exactly as written; toString() recomposes them.
#include <optional>
#include <string>

namespace tamblor {

struct UriAuthority {
  std::optional<std::string> userInfo;  // text before "@", e.g. "user:secret"
  std::string host;                     // as written, "[::1]" keeps its brackets
  std::optional<std::string> port;      // digits after ":", may be empty text
  bool operator==(const UriAuthority&) const = default;
};

struct Uri {
  std::optional<std::string> scheme;  // without ":"
  std::optional<UriAuthority> authority;
  std::string path;                   // may be empty
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool operator==(const Uri&) const = default;

  // The RFC 3986 text of the reference.
  std::string toString() const;
  // The text with a password in the user information replaced by "...",
  // which is how a URI appears in the printed text form and in logs.
  std::string printed() const;

  bool isAbsolute() const { return scheme.has_value(); }
  // Path plus "?query" when there is one: the request target sent upstream.
  std::string pathAndQuery() const;
};

// Parses a URI reference; fails with a UserError when the text is not one.
Uri mkUri(const std::string& text);
// Like mkUri but absent instead of failing.
std::optional<Uri> parseUriReference(const std::string& text);
// Resolves a reference against a base address (RFC 3986 section 5.2). A
// reference made of a path alone keeps the base's host also when its path
// begins with "//".
Uri resolveUri(const Uri& base, const Uri& reference);

}  // namespace tamblor
