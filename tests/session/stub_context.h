#pragma once
// A request context for session tests: its fetch operations answer canned
// pages from a table and record every request; the state database queue runs
// each action at once on a database of the test's choosing (or only counts it).
#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/records.h"
#include "foundation/uri.h"

namespace tamblor::testing {

// One canned answer. An empty finalAddress means the answer came from the
// requested address itself.
struct CannedPage {
  std::string text;
  std::string finalAddress;
  ProcessedPage::Kind kind = ProcessedPage::Kind::Success;
};

struct RecordedFetch {
  std::string operation;  // "raw", "direct" or "processed"
  Uri address;
  OptFormParams params;
};

class StubContext {
 public:
  inline static const std::string kServer = "http://game.test";

  explicit StubContext(std::optional<std::string> cookie = std::string("PHPSESSID=abc123"),
                       std::optional<std::string> characterName = std::string("Hero"))
      : holder(std::make_shared<StateHolder>()) {
    ref.fetchRawPage = [this](Ref, const Uri& address, const OptFormParams& params) {
      return answer("raw", address, params).page;
    };
    ref.fetchDirect = [this](Ref, const Uri& address, const OptFormParams& params) {
      return answer("direct", address, params).page;
    };
    ref.fetchProcessedPage = [this](Ref, const Uri& address, const OptFormParams& params) {
      return answer("processed", address, params);
    };
    ref.getApiStatus = [this](Ref) {
      ++statusReads;
      if (!statusText) throw UserError("stub: no status text");
      return *statusText;
    };
    ConnectionType connection;
    connection.cookie = std::move(cookie);
    connection.userAgent = "stub agent";
    connection.serverUri = mkUri(kServer + "/");
    connection.characterName = std::move(characterName);
    ref.connectionField = std::move(connection);
    ref.stateHolderField = holder;
    ref.logChannel = std::make_shared<LogChannel>();
    auto data = std::make_shared<SessionDataType>(makeSessionData(nullptr, [this](Ref r, DatabaseAction action) {
      if (!r.connection().characterName) throw UserError("stub: no character name recorded for the session");
      ++queuedActions;
      if (database) action(database);
    }));
    ref.sessionDataField = data;
  }
  StubContext(const StubContext&) = delete;
  StubContext& operator=(const StubContext&) = delete;

  // Answers requests for this path (the address without its query).
  void page(const std::string& path, CannedPage canned) { pages[path] = std::move(canned); }
  void page(const std::string& path, const std::string& text) { pages[path] = CannedPage{text, "", {}}; }

  // How many requests asked for this path (any operation).
  int fetchesOf(const std::string& path) const {
    int count = 0;
    for (const auto& fetch : fetches) count += fetch.address.path == path ? 1 : 0;
    return count;
  }

  RefType ref;
  std::shared_ptr<StateHolder> holder;
  std::map<std::string, CannedPage> pages;
  std::vector<RecordedFetch> fetches;
  std::optional<std::string> statusText;
  int statusReads = 0;
  int queuedActions = 0;
  sqlite3* database = nullptr;  // when set, queued actions run on it at once

 private:
  ProcessedPage answer(const std::string& operation, const Uri& address, const OptFormParams& params) {
    fetches.push_back({operation, address, params});
    auto found = pages.find(address.path);
    if (found == pages.end()) throw std::runtime_error("stub: no page for " + address.toString());
    const CannedPage& canned = found->second;
    Uri final = canned.finalAddress.empty() ? mkUri(kServer + address.pathAndQuery()) : mkUri(canned.finalAddress);
    return ProcessedPage{canned.kind, PageResult{canned.text, final}};
  }
};

}  // namespace tamblor::testing
