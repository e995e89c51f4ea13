#include "foundation/page_load_log.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <tuple>
#include <vector>

#include "foundation/data_dirs.h"
#include "foundation/errors.h"
#include "foundation/log_files.h"
#include "foundation/logging.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "foundation/state_sets.h"
#include "foundation/util.h"

namespace tamblor {

namespace {

std::string requiredSessionValue(const StateSets& state, const std::string& key) {
  auto found = state.session.find(key);
  if (found == state.session.end()) throw UserError("page load log: no \"" + key + "\" in the session state");
  return found->second;
}

// Replaces the value of a "pwd" string member of the object with the mask;
// true when there was one.
bool maskPwdMember(rapidjson::Value& object, rapidjson::Document::AllocatorType& allocator) {
  if (!object.IsObject()) return false;
  bool masked = false;
  for (auto& member : object.GetObject()) {
    if (member.name.IsString() && kPwdKey == member.name.GetString() && member.value.IsString()) {
      member.value.SetString(kMask.c_str(), static_cast<rapidjson::SizeType>(kMask.size()), allocator);
      masked = true;
    }
  }
  return masked;
}

// The status text with the form hash masked: a "pwd" member at the top level
// or in the "status" object. A text without one (or that is no JSON object)
// stays exactly as it is.
std::string maskedStatusText(const std::string& status) {
  if (status.find("pwd") == std::string::npos) return status;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(status.data(), status.size());
  if (document.HasParseError() || !document.IsObject()) return status;
  bool masked = maskPwdMember(document, document.GetAllocator());
  auto inner = document.FindMember("status");
  if (inner != document.MemberEnd()) masked = maskPwdMember(inner->value, document.GetAllocator()) || masked;
  if (!masked) return status;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The string values of "pwd" members of the object.
void collectPwdMembers(const rapidjson::Value& object, std::vector<std::string>& into) {
  if (!object.IsObject()) return;
  for (const auto& member : object.GetObject()) {
    if (member.name.IsString() && kPwdKey == member.name.GetString() && member.value.IsString())
      into.emplace_back(member.value.GetString(), member.value.GetStringLength());
  }
}

// The form hashes the item knows of: the session stateset's "pwd" of either
// state and the "pwd" members of either status (top level or "status").
std::vector<std::string> formHashesOf(const LogItem& item) {
  std::vector<std::string> hashes;
  for (const auto* state : {&item.stateBefore, &item.stateAfter}) {
    if (!*state) continue;
    auto pwd = (*state)->session.find(kPwdKey);
    if (pwd != (*state)->session.end()) hashes.push_back(pwd->second);
  }
  for (const auto* status : {&item.statusBefore, &item.statusAfter}) {
    if (status->find("pwd") == std::string::npos) continue;
    rapidjson::Document document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(status->data(), status->size());
    if (document.HasParseError() || !document.IsObject()) continue;
    collectPwdMembers(document, hashes);
    auto inner = document.FindMember("status");
    if (inner != document.MemberEnd()) collectPwdMembers(inner->value, hashes);
  }
  return hashes;
}

bool isWordCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The text with every whole occurrence of the hash (not part of a longer run
// of letters and digits) replaced by the mask. Game pages carry the form hash
// in their links and forms ("pwd=<hash>", hidden fields). A text without one
// is handed back as it is, not copied.
std::string maskedHashIn(std::string text, const std::string& hash) {
  if (hash.empty()) return text;
  std::string out;
  std::size_t from = 0;  // past the last occurrence masked: 0 while there is none
  for (std::size_t at = text.find(hash); at != std::string::npos; at = text.find(hash, at + 1)) {
    if (at < from) continue;
    std::size_t end = at + hash.size();
    bool whole = (at == 0 || !isWordCharacter(text[at - 1])) && (end == text.size() || !isWordCharacter(text[end]));
    if (!whole) continue;
    out.append(text, from, at - from);
    out += kMask;
    from = end;
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

std::optional<StateSets> maskedState(const std::optional<StateSets>& state) {
  if (!state) return state;
  StateSets copy = *state;
  if (copy.session.contains(kPwdKey)) copy.session.insert_or_assign(kPwdKey, kMask);
  return copy;
}

// A state holder pinned to one snapshot whose ascension number is the
// canonical one, so that the database queue names the same files as the
// detailed log however the stateHolder changes later.
StateHolderPtr pinnedHolder(const StateSets& state, const PageLoadLogOwner& owner) {
  StateSets pinned = state;
  pinned.session.insert_or_assign(kAscensionNumberKey, owner.ascension);
  return std::make_shared<StateHolder>(std::move(pinned));
}

}  // namespace

PageLoadLogOwner pageLoadLogOwner(const StateSets& state) {
  PageLoadLogOwner owner;
  owner.character = requiredSessionValue(state, kCharacterKey);
  validateFileName(owner.character);
  std::string ascension = requiredSessionValue(state, kAscensionNumberKey);
  auto number = maybeRead<BigInt>(ascension);
  if (!number) throw UserError("page load log: the ascension number " + printed(ascension) + " is no integer");
  owner.ascension = number->toString();
  return owner;
}

std::string detailedLogFileName(const PageLoadLogOwner& owner) {
  return owner.character + "-" + owner.ascension + "-detailed.txt";
}

std::string pageLoadDatabaseFileName(const PageLoadLogOwner& owner) {
  return owner.character + "-" + owner.ascension + ".ascension-log.sqlite3";
}

std::string printedStateSets(const StateSets& state) {
  return printed(std::tie(state.request, state.session, state.character, state.ascension, state.day));
}

std::string printedOptionalStateSets(const std::optional<StateSets>& state) {
  return state ? "Just " + printedStateSets(*state) : "Nothing";
}

std::string stateSummary(const StateSets& state) {
  std::vector<std::pair<std::string, StateMap>> summary = {
      {"day", state.day}, {"ascension", state.ascension}, {"character", state.character}};
  return printed(summary);
}

LogItem maskedLogItem(const LogItem& item) {
  LogItem masked = item;
  for (const std::string& hash : formHashesOf(item)) masked.pageText = maskedHashIn(std::move(masked.pageText), hash);
  masked.statusBefore = maskedStatusText(item.statusBefore);
  masked.statusAfter = maskedStatusText(item.statusAfter);
  masked.stateBefore = maskedState(item.stateBefore);
  masked.stateAfter = maskedState(item.stateAfter);
  masked.requestedUrl = maskedUri(item.requestedUrl);
  masked.parameters = maskFormParams(item.requestedUrl.path, item.parameters);
  masked.retrievedUrl = maskedUri(item.retrievedUrl);
  return masked;
}

std::string detailedLogLine(const LogItem& item) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"time", printed(item.loadTime)},
      {"type", printed(std::string("page load"))},
      {"status", printed(item.statusBefore)},
      {"state", printedOptionalStateSets(item.stateBefore)},
      {"session id", printed(item.sessionId)},
      {"requested url", printed(item.requestedUrl)},
      {"parameters", printed(item.parameters)},
      {"retrieved url", printed(item.retrievedUrl)},
      {"page text", printed(item.pageText)},
  };
  return printed(pairs);
}

SqlParams pageloadRowParams(LogItem item) {
  auto summary = [](const std::optional<StateSets>& state) -> SqlParam {
    if (!state) return std::nullopt;
    return stateSummary(*state);
  };
  SqlParam parameters;
  if (item.parameters) parameters = printed(*item.parameters);
  return {printed(item.loadTime),       item.statusBefore,         item.statusAfter,   summary(item.stateBefore),
          summary(item.stateAfter),     item.sessionId,            printed(item.requestedUrl), parameters,
          printed(item.retrievedUrl),   std::move(item.pageText)};
}

void logPageLoad(Ref ref, const std::string& statusBefore, const ZonedTime& loadTime,
                 const std::optional<StateSets>& stateBefore, const Uri& requestedUrl, const OptFormParams& parameters,
                 const Uri& retrievedUrl, const std::string& pageText, const std::string& statusAfter,
                 const std::optional<StateSets>& stateAfter, std::shared_ptr<const void> heldUntilWritten) {
  // One snapshot names both logs: the worker may replace the statesets while
  // this runs.
  auto snapshot = ref.stateHolder().snapshot();
  if (!snapshot) throw UserError("page load log: no state loaded");
  PageLoadLogOwner owner = pageLoadLogOwner(*snapshot);
  auto sessionId = sessionIdFromCookie(ref.connection().cookie);
  if (!sessionId) throw UserError("page load log: no session id");

  LogItem item{loadTime,   statusBefore, statusAfter,  stateBefore, stateAfter,
               *sessionId, requestedUrl, parameters,   retrievedUrl, pageText, std::move(heldUntilWritten)};

  RefType pinned = ref;
  pinned.stateHolderField = pinnedHolder(*snapshot, owner);
  writeLog(pinned, detailedLogFileName(owner), item);
}

void writeLog(Ref ref, const std::string& detailedFileName, const LogItem& item) {
  LogItem masked = maskedLogItem(item);
  log_debug_msg(ref, "writing log: " + detailedFileName);
  queueLogLine(ref, LogLineAppend{"", "detailed log", detailedFileName, detailedLogLine(masked), "", false});
  std::shared_ptr<const void> held = masked.heldUntilWritten;
  ref.sessionData().queueLogDbAction(ref, [row = pageloadRowParams(std::move(masked)), held](sqlite3* db) {
    doDbExec(db, kPageloadsInsertSql, row);
  });
}

}  // namespace tamblor
