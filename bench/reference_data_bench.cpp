// The cost of the scripts' data functions: building a session's item lookups
// from an items file of the game's size (parsed once per session), one lookup
// from a script, and turning a status answer into Lua tables.
#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/logging.h"
#include "foundation/records.h"
#include "scripting/api/item_data.h"
#include "scripting/api/lua_tables.h"
#include "scripting/script_run.h"

namespace {

using namespace tamblor;

// An items file like the update writes: about 11 000 records, some with
// fullness and spleen values.
std::string itemsFileText() {
  std::vector<CacheRecord> records;
  for (int i = 1; i <= 11'000; ++i) {
    CacheRecord record = {{"name", "item number " + std::to_string(i) + " of the game"}, {"id", std::to_string(i)}};
    if (i % 7 == 0) record.emplace_back("fullness", std::to_string(i % 5 + 1));
    if (i % 11 == 0) record.emplace_back("spleen", std::to_string(i % 4 + 1));
    records.push_back(std::move(record));
  }
  return printed(records);
}

void BM_BuildItemData(benchmark::State& state) {
  const std::string text = itemsFileText();
  for (auto _ : state) benchmark::DoNotOptimize(buildItemData(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BuildItemData)->Unit(benchmark::kMillisecond);

// A printer run that looks one item up by name and one by number, with the
// session's lookups already built.
void BM_ScriptItemLookups(benchmark::State& state) {
  const std::filesystem::path work = std::filesystem::temp_directory_path() / "tamblor-bench-items";
  std::filesystem::create_directories(work / "cache/data");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(work);
  std::ofstream("cache/data/items", std::ios::binary) << itemsFileText();
  std::ofstream("lookup.lua", std::ios::binary)
      << "return get_item_data_by_name('item number 500 of the game').id .. get_item_data_by_id(9000).name";
  auto channel = std::make_shared<LogChannel>();
  RefType ref = RefType::logOnly(channel);
  ref.sessionDataField =
      std::make_shared<SessionDataType>(makeSessionData([](Ref, DatabaseAction) {}, [](Ref, DatabaseAction) {}));
  const ScriptGlobals globals = {{"path", "/main.php"}, {"params", "[]"}, {"text", "<html></html>"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_lua_code("printer", "lookup.lua", ref, globals));
    while (channel->tryTake()) {
    }  // the log lines are not the subject here
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(work);
}
BENCHMARK(BM_ScriptItemLookups);

// A status answer of the game's size as Lua tables.
void BM_PushStatusJson(benchmark::State& state) {
  std::string json = R"({"playerid":"123456","name":"Hero","level":"13","ascensions":"250","effects":{)";
  for (int i = 0; i < 60; ++i) {
    json += (i ? "," : "") + ("\"" + std::to_string(1000 + i) + R"(":["Effect )" + std::to_string(i) +
                                R"(",5,"effect.gif","cmd"])");
  }
  json += R"(},"flag_config":{"a":1,"b":0,"c":"x"},"equipment":{"hat":"2","weapon":"1"}})";
  rapidjson::Document document;
  document.Parse(json.data(), json.size());
  lua_State* lua = luaL_newstate();
  for (auto _ : state) {
    pushJsonValue(lua, document);
    lua_settop(lua, 0);
  }
  lua_close(lua);
}
BENCHMARK(BM_PushStatusJson);

}  // namespace
