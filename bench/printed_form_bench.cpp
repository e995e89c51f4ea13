// Speed of the printed form (state files are printed and read on every page
// request) and of pattern matching over page-sized texts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "foundation/printed_form.h"
#include "foundation/util.h"

namespace {

// Each value holds quotes, a line break and a byte above 0x7F, so the printer and the reader have
// to deal with more than plain text. Entry 3 is key.3 with "21" in quotes.
std::map<std::string, std::string> sampleState(int entries) {
  std::map<std::string, std::string> state;
  for (int i = 0; i < entries; ++i) {
    state["key." + std::to_string(i)] = "value \"" + std::to_string(i * 7) + "\"\n\xe9 with some text";
  }
  return state;
}

void BM_PrintState(benchmark::State& state) {
  auto map = sampleState(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tamblor::printed(map));
}
BENCHMARK(BM_PrintState)->Arg(100)->Arg(2000);

void BM_ReadState(benchmark::State& state) {
  // The input comes from the printer itself, once before the loop, so only reading is timed.
  std::string text = tamblor::printed(sampleState(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tamblor::maybeRead<std::map<std::string, std::string>>(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadState)->Arg(100)->Arg(2000);

// Each of the 2000 rows has one place where the pattern fits, its a= cell; "class=x" does not
// match because an "s" stands before the "=".
void BM_MatchGroupsOnPage(benchmark::State& state) {
  std::string page;
  for (int i = 0; i < 2000; ++i) page += "<tr><td class=x>item " + std::to_string(i) + "</td><td>a=" + std::to_string(i) + "</td></tr>\n";
  for (auto _ : state) benchmark::DoNotOptimize(tamblor::matchGroups("a=([0-9]+)", page));
}
BENCHMARK(BM_MatchGroupsOnPage);

// A game page as the detailed log quotes it: markup with a quote or a line
// break every few dozen bytes.
void BM_QuotePage(benchmark::State& state) {
  std::string page;
  while (page.size() < 1000000) {
    page += "<tr><td class=\"item\">a line of an ordinary game page with a <a href=\"inv_use.php?which=3\">link</a></td></tr>\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(tamblor::quoteText(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_QuotePage);

}  // namespace
