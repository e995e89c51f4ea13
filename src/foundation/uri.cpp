/*
 * Turns text into Uri values, writes them back, and resolves references against a base. The
 * uriparser library judges whether a text is valid and does the resolving, while the components
 * are cut out of the text by hand so that they keep their spelling. Resolving therefore goes
 * through text: both sides are recomposed, parsed by the library, resolved, written out and split
 * again. Splitting relies on the validity check having run first.
 */
#include "foundation/uri.h"

#include <uriparser/Uri.h>

#include <memory>
#include <vector>

#include "foundation/errors.h"

namespace tamblor {
namespace {

// Owns a parsed liburiparser structure.
struct ParsedUri {
  // Holds pointers into the parsed text, not a copy of it, so the string given to the constructor
  // must outlive this object.
  UriUriA uri{};
  bool valid = false;
  explicit ParsedUri(const std::string& text) {
    const char* errorPos = nullptr;
    valid = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) == URI_SUCCESS;
  }
  ~ParsedUri() {
    if (valid) uriFreeUriMembersA(&uri);
  }
  // A copy would hold the same library-allocated members, and both destructors would free them.
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
};

// Splits a reference already known to be valid into its components, following
// the generic syntax of RFC 3986 (appendix B), so that nothing is normalised.
Uri splitComponents(const std::string& text) {
  Uri uri;
  std::size_t pos = 0;
  // scheme: a run of characters other than ":/?#" followed by ":"
  std::size_t schemeEnd = text.find_first_of(":/?#");
  if (schemeEnd != std::string::npos && schemeEnd > 0 && text[schemeEnd] == ':') {
    uri.scheme = text.substr(0, schemeEnd);
    pos = schemeEnd + 1;
  }
  if (text.compare(pos, 2, "//") == 0) {
    std::size_t start = pos + 2;
    std::size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    std::string authority = text.substr(start, end - start);
    UriAuthority parts;
    std::size_t at = authority.rfind('@');
    std::string hostPort = authority;
    if (at != std::string::npos) {
      parts.userInfo = authority.substr(0, at);
      hostPort = authority.substr(at + 1);
    }
    std::size_t colon = hostPort.rfind(':');
    std::size_t bracket = hostPort.rfind(']');
    // A colon inside brackets belongs to an IPv6 address. In "[::1]" the last colon (2) lies
    // before the bracket (4), so there is no port; in "[::1]:8080" it is at 5 and the port is
    // "8080".
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      parts.host = hostPort.substr(0, colon);
      parts.port = hostPort.substr(colon + 1);
    } else {
      parts.host = hostPort;
    }
    uri.authority = parts;
    pos = end;
  }
  std::size_t pathEnd = text.find_first_of("?#", pos);
  if (pathEnd == std::string::npos) pathEnd = text.size();
  uri.path = text.substr(pos, pathEnd - pos);
  pos = pathEnd;
  // A bare "?" gives a query that is present but empty, so recomposing writes the "?" back.
  if (pos < text.size() && text[pos] == '?') {
    std::size_t queryEnd = text.find('#', pos + 1);
    if (queryEnd == std::string::npos) queryEnd = text.size();
    uri.query = text.substr(pos + 1, queryEnd - pos - 1);
    pos = queryEnd;
  }
  if (pos < text.size() && text[pos] == '#') uri.fragment = text.substr(pos + 1);
  return uri;
}

std::string compose(const Uri& uri, bool maskPassword) {
  std::string out;
  if (uri.scheme) out += *uri.scheme + ":";
  if (uri.authority) {
    out += "//";
    if (uri.authority->userInfo) {
      const std::string& info = *uri.authority->userInfo;
      std::size_t colon = info.find(':');
      // The first colon ends the user name, so a password containing colons is hidden whole:
      // "user:a:b" becomes "user:...".
      if (maskPassword && colon != std::string::npos) {
        out += info.substr(0, colon) + ":...";
      } else {
        out += info;
      }
      out += "@";
    }
    out += uri.authority->host;
    if (uri.authority->port) out += ":" + *uri.authority->port;
  }
  out += uri.path;
  if (uri.query) out += "?" + *uri.query;
  if (uri.fragment) out += "#" + *uri.fragment;
  return out;
}

}  // namespace

std::string Uri::toString() const { return compose(*this, false); }
std::string Uri::printed() const { return compose(*this, true); }

std::string Uri::pathAndQuery() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::optional<Uri> parseUriReference(const std::string& text) {
  ParsedUri parsed(text);
  if (!parsed.valid) return std::nullopt;
  return splitComponents(text);
}

Uri mkUri(const std::string& text) {
  auto uri = parseUriReference(text);
  if (!uri) throw UserError("mkUri: not a URI reference: " + text);
  return *uri;
}

namespace {

// The text of a reference for the resolver. A reference of a path alone whose
// path begins with "//" cannot be written as a relative reference (the text
// would name a host); it resolves to the base's scheme and authority with
// that path (RFC 3986, 5.2.2), so it is written with them in front.
std::string referenceText(const Uri& base, const Uri& reference) {
  const bool pathAlone = !reference.scheme && !reference.authority;
  if (pathAlone && reference.path.rfind("//", 0) == 0 && base.scheme && base.authority) {
    Uri origin;
    origin.scheme = base.scheme;
    origin.authority = base.authority;
    return origin.toString() + reference.toString();
  }
  return reference.toString();
}

}  // namespace

Uri resolveUri(const Uri& base, const Uri& reference) {
  std::string baseText = base.toString();
  std::string refText = referenceText(base, reference);
  ParsedUri parsedBase(baseText);
  ParsedUri parsedRef(refText);
  if (!parsedBase.valid || !parsedRef.valid) throw UserError("resolveUri: invalid URI " + baseText + " / " + refText);
  UriUriA resolved{};
  // The library refuses a base without a scheme, which ends in the UserError below. Strict
  // resolving keeps a reference's own scheme even when it equals the base's.
  if (uriAddBaseUriExA(&resolved, &parsedRef.uri, &parsedBase.uri, URI_RESOLVE_STRICTLY) != URI_SUCCESS) {
    uriFreeUriMembersA(&resolved);
    throw UserError("resolveUri: cannot resolve " + refText + " against " + baseText);
  }
  int length = 0;
  std::string result;
  if (uriToStringCharsRequiredA(&resolved, &length) == URI_SUCCESS) {
    // The reported length leaves out the terminating null, hence the extra character here and in
    // the limit passed below.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    if (uriToStringA(buffer.data(), &resolved, length + 1, nullptr) == URI_SUCCESS) result = buffer.data();
  }
  // Freed before mkUri, which can throw; result already owns its characters.
  uriFreeUriMembersA(&resolved);
  return mkUri(result);
}

}  // namespace tamblor
