// The cost of one hook-script run: a fresh Lua state with the standard
// libraries and the system's API, the request globals, a small script and
// closing the state again.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "foundation/logging.h"
#include "foundation/records.h"
#include "scripting/script_run.h"

namespace {

using namespace tamblor;

std::string writeBenchScript(const std::string& text) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "tamblor-bench-script.lua";
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

void BM_RunTrivialScript(benchmark::State& state) {
  auto channel = std::make_shared<LogChannel>();
  RefType ref = RefType::logOnly(channel);
  const std::string script = writeBenchScript("return text");
  const ScriptGlobals globals = {{"path", "/main.php"}, {"query", ""}, {"params", "[]"},
                                 {"requestpath", "/main.php"}, {"requestquery", ""}, {"text", "<html></html>"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_lua_code("printer", script, ref, globals));
    while (channel->tryTake()) {
    }  // the log lines are not the subject here
  }
  std::filesystem::remove(script);
}
BENCHMARK(BM_RunTrivialScript);

void BM_RunPageScript(benchmark::State& state) {
  auto channel = std::make_shared<LogChannel>();
  RefType ref = RefType::logOnly(channel);
  const std::string script = writeBenchScript(
      "local out = {} for line in text:gmatch('[^\\n]+') do out[#out + 1] = line:upper() end "
      "return table.concat(out, '\\n')");
  std::string page;
  for (int i = 0; i < 2000; ++i) page += "<tr><td>row " + std::to_string(i) + "</td></tr>\n";
  const ScriptGlobals globals = {{"path", "/main.php"}, {"params", "[]"}, {"text", page}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_lua_code("process", script, ref, globals));
    while (channel->tryTake()) {
    }  // the log lines are not the subject here
  }
  std::filesystem::remove(script);
}
BENCHMARK(BM_RunPageScript);

}  // namespace
