#pragma once
// The client of the game's JSON API at "/api.php": the status (with the
// inventory) and item descriptions. The loaders fetch through the context's
// direct fetch (getPageApi) and check the JSON; the readers decode the status
// text the request context holds (RefType::getApiStatus) anew on each call.
//
// JSON is read strictly with RapidJSON: the status answer must be an object,
// an item answer an object or an array; a bare number or string is refused.
#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/records.h"

namespace tamblor {

// "/api.php?what=status,inventory&for=tamblor+<version>+by+Talvenn&format=json"
std::string apiStatusPath();
// "/api.php?what=item&for=tamblor+<version>+by+Talvenn&format=json&id=<number>"
std::string apiItemPath(std::int64_t itemNumber);

// The status answer's text once it decodes as a JSON object; otherwise prints
// "API status,inventory returned:\n  ===\n\n" + text + "\n\n  ===\n\n" and
// raises ApiPageException(text), the text with its secrets masked
// (maskJsonSecrets: the status carries the form hash).
std::string loadApiStatus(Ref ref);

// The decoded item answer (object or array); otherwise prints
// "API item returned:\n  ===\n\n" + text + "\n\n  ===\n\n" and raises
// ApiPageException(text), masked as above.
rapidjson::Document loadApiItem(Ref ref, std::int64_t itemNumber);

// No answer of the game nests its JSON anywhere near this deep. The limit
// keeps the recursive parser, and every reader that walks the value, within
// a small part of the thread's stack: a deeply nested answer would overflow it.
inline constexpr int kMaxJsonNesting = 256;

// Decodes a JSON text under the strict top-level rule: an object, or (when
// arrayAllowed) an array. Absent for anything else, and for a text nested
// more than 256 levels deep (no game answer comes near it; deeper nesting
// would overflow the stack of the parser and of the readers).
std::optional<rapidjson::Document> decodeJsonTop(const std::string& text, bool arrayAllowed);

// The "status" and "inventory" members of the context's status text (any JSON
// value), copied into documents of their own. A status text that is no
// object, or a missing member, fails with a UserError.
rapidjson::Document apiStatus(Ref ref);
rapidjson::Document apiInventory(Ref ref);

// The inventory (which must be an object) as (item number, count) pairs in
// member order: names read as integers, counts as numbers or integer strings. The callback
// form delivers each pair as it is read, so a bad member fails the call after
// the pairs ahead of it were delivered; the list form fails whole.
void forEachApiInventoryCount(Ref ref, const std::function<void(std::int64_t item, std::int64_t count)>& use);
std::vector<std::pair<std::int64_t, std::int64_t>> apiInventoryCounts(Ref ref);

// The character identity of the status: name, ascension (the "ascensions"
// count + 1) and rollover. Each field is read from the status when it is
// asked for, so a bad field fails only its own use. A number is rounded to
// the nearest integer (half to even); a string must hold exactly one integer.
class ApiCharInfo {
 public:
  explicit ApiCharInfo(std::string statusText) : statusText_(std::move(statusText)) {}
  std::string name() const;
  std::int64_t ascension() const;
  std::int64_t rollover() const;
  const std::string& statusText() const { return statusText_; }

 private:
  std::string statusText_;
};

// The identity of the context's status (getApiStatus runs once, here).
ApiCharInfo apiCharInfo(Ref ref);

// Reads a JSON value as an integer: a number rounded half to even, a string
// holding exactly one integer (strict printed-form read). A UserError naming
// what otherwise.
std::int64_t jsonInteger(const rapidjson::Value& value, const std::string& what);

}  // namespace tamblor
