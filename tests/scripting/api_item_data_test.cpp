// The session's item lookups: how the items file becomes lookups, and the
// item cell shared by the request worker and the chat worker, whose scripts
// use it at the same time (run under ThreadSanitizer too).
#include "scripting/api/item_data.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/errors.h"
#include "foundation/util.h"
#include "scripting/hook_script_test.h"

namespace tamblor {
namespace {

// The outcome of a lookup as text: the record's name, "none", or the failure.
std::string lookup(const ItemData& data, const BigInt& number) {
  // The first field's value stands for the record, so records meant to be found by number list
  // their name first. A null pointer means not found, which differs from a lookup that throws.
  try {
    const CacheRecord* record = data.findByNumber(number);
    return record ? record->front().second : "none";
  } catch (const UserError& error) {
    return error.message();
  }
}

// Answers with the id instead of the name, which shows which record was found. A record may be
// found by name and still lack an id.
std::string lookup(const ItemData& data, const std::string& name) {
  try {
    const CacheRecord* record = data.findByName(name);
    if (!record) return "none";
    auto id = firstValue(*record, "id");
    return id ? "id " + *id : "no id";
  } catch (const UserError& error) {
    return error.message();
  }
}

// One file text with the expected outcome of both lookups, so each case shows whether a bad record
// affects one lookup or both.
struct BuildCase {
  std::string file;
  std::string byNumber;  // lookup of 7
  std::string byName;    // lookup of "b"
};

TEST(ItemData, BuildingTheLookupsFromTheFileText) {
  const std::string place = "the cache file cache/data/items, item record 2";
  // Records are counted from 1 in messages: the faulty one in the cases below is the second. A bad
  // id there fails the lookup by number even for 7, which the first record holds, while names
  // still work; a missing name does the reverse.
  const std::vector<BuildCase> cases = {
      {R"([[("name","a"),("id","7")],[("name","b"),("id","8")]])", "a", "id 8"},
      {R"x([[("name","a"),("id","007")],[("name","b"),("id","(-8)")]])x", "a", "id (-8)"},  // read as printed integers
      {R"([[("name","a"),("id","123456789012345678901234567890")],[("name","b"),("id","7")]])", "b", "id 7"},
      {"[]", "none", "none"},
      {R"([[("name","a"),("id","7")],[("name","b")]])", place + ": no \"id\"", "no id"},
      {R"([[("name","a"),("id","7")],[("name","b"),("id","7.0")]])", place + ": the \"id\" \"7.0\" is no integer",
       "id 7.0"},
      {R"([[("name","a"),("id","7")],[("id","8")]])", "a", place + ": no \"name\""},
      {"not a list", "the cache file cache/data/items does not hold a printed list of records",
       "the cache file cache/data/items does not hold a printed list of records"},
  };
  for (const BuildCase& c : cases) {
    // Building sits outside any try block: bad text must not throw here but only when a lookup is
    // made.
    ItemData data = buildItemData(c.file);
    EXPECT_EQ(lookup(data, BigInt(7)), c.byNumber) << c.file;
    // The explicit std::string selects the overload that looks up by name.
    EXPECT_EQ(lookup(data, std::string("b")), c.byName) << c.file;
  }
}

class SharedItemCellTest : public testing::HookScriptTest {};

TEST_F(SharedItemCellTest, ScriptsOnTwoThreadsShareTheSessionsLookups) {
  std::string items = "[";
  for (int i = 1; i <= 500; ++i) {
    items += std::string(i > 1 ? "," : "") + "[(\"name\",\"item " + std::to_string(i) + "\"),(\"id\",\"" +
             std::to_string(i) + "\")]";
  }
  cacheFile("items", items + "]");
  const std::string file = writeScript("lookups.lua", R"(
local found = 0
for i = 1, 500 do
  if get_item_data_by_id(i).name == "item " .. i and get_item_data_by_name("item " .. i).id == tostring(i) then
    found = found + 1
  end
end
return found)");
  // The page worker and the chat worker: two contexts of the same session.
  RefType chat = ref;
  constexpr int kRunsPerThread = 4;
  // Each thread appends to its own vector, so the results need no lock and the item cell stays the
  // contended object.
  std::vector<std::string> results[2];
  auto worker = [&file](Ref context, const std::string& kind, std::vector<std::string>& out) {
    for (int run = 0; run < kRunsPerThread; ++run) {
      // Failures are kept as text and judged after the threads have ended, so a failing run shows
      // up as an entry that is not "500".
      ScriptRunResult result = run_lua_code(kind, file, context, {{"params", "[]"}});
      if (const auto* failure = std::get_if<ScriptFailure>(&result)) {
        out.push_back(failure->message);
      } else {
        const ScriptValues& values = std::get<ScriptValues>(result);
        out.push_back(values.size() == 1 && values[0] ? *values[0] : "(not one text)");
      }
    }
  };
  // std::thread copies its arguments; the reference wrappers make the worker use the original
  // context and result vector.
  std::thread page(worker, std::cref(ref), "printer", std::ref(results[0]));
  std::thread chatWorker(worker, std::cref(chat), "whenever", std::ref(results[1]));
  // Both threads must be joined before the results are read, or the reads would race with the
  // appends.
  page.join();
  chatWorker.join();
  for (const auto& out : results) EXPECT_EQ(out, std::vector<std::string>(kRunsPerThread, "500"));
  ItemDataPtr cached = ref.sessionData().itemDataCache->get();
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->records.size(), 500u);
  EXPECT_EQ(loadItemData(chat), cached) << "later uses keep the stored lookups";
}

}  // namespace
}  // namespace tamblor
