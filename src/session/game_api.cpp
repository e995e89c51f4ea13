/*
 * Fetches the game's JSON answers, checks them and turns their members into typed values. The
 * loaders fetch through getPageApi and accept only what decodeJsonTop can decode; anything else
 * ends in refuseApiAnswer, which prints and throws. The readers start from the status text of the
 * request context, decode it again, and copy the wanted member out before the decoded document
 * goes away. Numeric fields of the status pass through jsonInteger, which holds the rounding and
 * range rules.
 */
#include "session/game_api.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "foundation/util.h"
#include "session/game_pages.h"

namespace tamblor {
namespace {

// The client identification every API path carries ("+" is a form-encoded blank).
std::string apiClientQuery() { return "for=tamblor+" + versionNumber + "+by+Talvenn&format=json"; }

std::string apiDump(const std::string& heading, const std::string& text) {
  return heading + "\n  ===\n\n" + text + "\n\n  ===\n\n";
}

// An answer that does not decode is printed, and its text travels in the
// error: the game's status carries the form hash, so it is masked first.
[[noreturn]] void refuseApiAnswer(const std::string& heading, const std::string& text) {
  const std::string shown = maskJsonSecrets(text);
  consoleLine(apiDump(heading, shown));
  throw ApiPageException(shown);
}

rapidjson::Document decodeStatusObject(const std::string& statusText) {
  // Arrays are refused here, so the callers always get an object and may use FindMember on it,
  // which RapidJSON permits only on objects.
  auto document = decodeJsonTop(statusText, false);
  if (!document) throw UserError("API status: the status text is not a JSON object");
  return std::move(*document);
}

// The returned reference points into the document that owns the object and is valid only as long
// as that document lives.
const rapidjson::Value& requiredMember(const rapidjson::Value& object, const char* name, const std::string& where) {
  auto member = object.FindMember(name);
  if (member == object.MemberEnd()) throw UserError(where + ": no member \"" + name + "\"");
  return member->value;
}

// Makes a deep copy in the new document's own allocator, so the result does not depend on the
// memory of the source document.
rapidjson::Document copyOf(const rapidjson::Value& value) {
  rapidjson::Document copy;
  copy.CopyFrom(value, copy.GetAllocator());
  return copy;
}

rapidjson::Document statusMember(Ref ref, const char* name) {
  rapidjson::Document status = decodeStatusObject(ref.getApiStatus(ref));
  // The copy is required: the decoded status is a local that is destroyed on return, and a
  // reference to its member would dangle.
  return copyOf(requiredMember(status, name, "API status"));
}

// The "status" object of a status text.
rapidjson::Document characterStatus(const std::string& statusText) {
  rapidjson::Document status = decodeStatusObject(statusText);
  const rapidjson::Value& member = requiredMember(status, "status", "API status");
  // Checked before copying because the ApiCharInfo accessors look up members in the result, which
  // needs an object.
  if (!member.IsObject()) throw UserError("API status: member \"status\" is not an object");
  return copyOf(member);
}

// Passing the length keeps a string that contains an escaped NUL whole; the pointer alone would
// cut it at that character.
std::string jsonString(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

// True when no "[" or "{" outside a string opens a level deeper than the
// limit. For a text that parses this is its exact nesting depth; for one that
// does not, it bounds how deep the parser gets before it stops.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string. In [{"a":"]"}] the depth goes 1, 2, then back to 0, and the bracket inside
      // the string does not count.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      // A stray closer can take the depth below zero; the parser stops with an error at that
      // closer, so a low count after it does no harm.
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string apiStatusPath() { return "/api.php?what=status,inventory&" + apiClientQuery(); }

std::string apiItemPath(std::int64_t itemNumber) {
  return "/api.php?what=item&" + apiClientQuery() + "&id=" + std::to_string(itemNumber);
}

std::optional<rapidjson::Document> decodeJsonTop(const std::string& text, bool arrayAllowed) {
  // Must run before Parse, which by default recurses once per nesting level; checking the finished
  // document would come too late.
  if (!nestingWithin(text, kMaxJsonNesting)) return std::nullopt;
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  // With the default parse flags, further text after the top-level value is an error too, so {}
  // followed by another {} is refused.
  if (document.HasParseError()) return std::nullopt;
  if (!document.IsObject() && !(arrayAllowed && document.IsArray())) return std::nullopt;
  return document;
}

std::string loadApiStatus(Ref ref) {
  std::string text = getPageApi(ref, apiStatusPath());
  // The decoded document serves only as a check and is dropped; the caller gets the text exactly
  // as it was fetched.
  if (decodeJsonTop(text, false)) return text;
  refuseApiAnswer("API status,inventory returned:", text);
}

rapidjson::Document loadApiItem(Ref ref, std::int64_t itemNumber) {
  std::string text = getPageApi(ref, apiItemPath(itemNumber));
  if (auto document = decodeJsonTop(text, true)) return std::move(*document);
  refuseApiAnswer("API item returned:", text);
}

rapidjson::Document apiStatus(Ref ref) { return statusMember(ref, "status"); }

rapidjson::Document apiInventory(Ref ref) { return statusMember(ref, "inventory"); }

std::int64_t jsonInteger(const rapidjson::Value& value, const std::string& what) {
  if (value.IsInt64()) return value.GetInt64();
  // An unsigned value that reaches this test is above the int64 range, since smaller ones returned
  // on the line before; it is left to fail rather than go through a double. Fractions do go on:
  // 2.5 becomes 2 and 3.5 becomes 4.
  if (value.IsNumber() && !value.IsUint64()) {
    // The current rounding mode is to-nearest, ties to even.
    double rounded = std::nearbyint(value.GetDouble());
    // 2^63 as a double: every finite value below it (and at least -2^63) fits.
    constexpr double kLimit = 9223372036854775808.0;
    // The range is tested before the cast, because converting a double outside the int64 range is
    // undefined. A number such as 1e300 falls through to the error.
    if (std::isfinite(rounded) && rounded >= -kLimit && rounded < kLimit) return static_cast<std::int64_t>(rounded);
  }
  if (value.IsString()) {
    // Strings are not rounded: "12" gives 12, while "2.5" is refused.
    if (auto number = maybeRead<std::int64_t>(jsonString(value))) return *number;
  }
  throw UserError(what + ": not an integer");
}

void forEachApiInventoryCount(Ref ref, const std::function<void(std::int64_t item, std::int64_t count)>& use) {
  rapidjson::Document inventory = apiInventory(ref);
  if (!inventory.IsObject()) throw UserError("API inventory: not an object");
  // A name that occurs twice in the object is delivered twice, and its counts are not added up.
  for (const auto& member : inventory.GetObject()) {
    std::int64_t item = read_e<std::int64_t>(jsonString(member.name), "Integer");
    std::int64_t count = 0;
    if (member.value.IsNumber()) {
      count = jsonInteger(member.value, "API inventory count");
    } else if (member.value.IsString()) {
      count = read_e<std::int64_t>(jsonString(member.value), "Integer");
    } else {
      throw UserError("API inventory: the count of item " + std::to_string(item) + " is neither number nor text");
    }
    use(item, count);
  }
}

std::vector<std::pair<std::int64_t, std::int64_t>> apiInventoryCounts(Ref ref) {
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  // The pairs collect in a local vector, so when a bad member throws, those gathered so far are
  // discarded with it.
  forEachApiInventoryCount(ref, [&counts](std::int64_t item, std::int64_t count) { counts.emplace_back(item, count); });
  return counts;
}

std::string ApiCharInfo::name() const {
  rapidjson::Document status = characterStatus(statusText_);
  const rapidjson::Value& name = requiredMember(status, "name", "API status");
  if (!name.IsString()) throw UserError("API status: \"name\" is not a string");
  return jsonString(name);
}

std::int64_t ApiCharInfo::ascension() const {
  rapidjson::Document status = characterStatus(statusText_);
  std::int64_t ascensions = jsonInteger(requiredMember(status, "ascensions", "API status"), "API status \"ascensions\"");
  // Guards the addition below against signed overflow. An "ascensions" value of 4 gives 5.
  if (ascensions == std::numeric_limits<std::int64_t>::max()) throw UserError("API status: \"ascensions\" too large");
  return ascensions + 1;  // the current run counts from 1
}

std::int64_t ApiCharInfo::rollover() const {
  rapidjson::Document status = characterStatus(statusText_);
  return jsonInteger(requiredMember(status, "rollover", "API status"), "API status \"rollover\"");
}

ApiCharInfo apiCharInfo(Ref ref) { return ApiCharInfo(ref.getApiStatus(ref)); }

}  // namespace tamblor
