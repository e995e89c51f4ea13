// Cost of the log lines a page request queues (about 80 of them: timed
// intervals, Lua calls, debug messages, one retrieval), on the request thread
// alone and with the writer's drain into the text logs; and of the two pieces
// of text every line needs, a printed time and a fixed-point millisecond count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/logging.h"

namespace tamblor {
namespace {

// A directory of its own for the text logs, removed at exit.
const std::string& benchLogDirectory() {
  static const std::string directory = [] {
    std::string path = std::filesystem::temp_directory_path() / ("tamblor-log-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    setTextLogDirectory(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(benchLogDirectory(), ignored);
    });
    return path;
  }();
  return directory;
}

// The lines of one page request, in about the mix the request path writes.
void queueRequestLines(Ref ref) {
  const std::string address = "main.php?pwd=0123456789abcdef&which=2";
  log_debug_msg(ref, "proxy handler: state{True} " + address);
  logTimeUrl(ref, "request", std::string("/main.php?which=2"));
  for (int interval = 0; interval < 10; ++interval) {
    logTimeInterval(ref, "run handler for: " + address, [&] {
      log_debug_msg(ref, "handling: /main.php  <- " + address);
      lua_log_line(ref, "runluafunction automate", [] {});
    });
  }
  Cell<std::optional<UtcTime>> lastRetrieval;
  logRetrieval(ref, "GET " + address, lastRetrieval, [] {});
  logFileRetrievalLines(ref, "\"/main.php\"", "Just [(\"which\",\"2\")]");
  for (int message = 0; message < 6; ++message) log_debug_msg(ref, "handlereq: got uri: /main.php | which=2");
}

void BM_QueueRequestLines(benchmark::State& state) {
  benchLogDirectory();
  auto channel = std::make_shared<LogChannel>();
  RefType ref = RefType::logOnly(channel);
  std::size_t lines = 0;
  for (auto _ : state) {
    queueRequestLines(ref);
    lines += channel->takeAll().size();  // dropped unwritten: only the queueing is measured
  }
  state.counters["lines/request"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QueueRequestLines);

void BM_QueueAndDrainRequestLines(benchmark::State& state) {
  benchLogDirectory();
  auto channel = std::make_shared<LogChannel>();
  RefType ref = RefType::logOnly(channel);
  for (auto _ : state) {
    queueRequestLines(ref);
    benchmark::DoNotOptimize(drainLogQueue(*channel));
  }
}
BENCHMARK(BM_QueueAndDrainRequestLines);

void BM_FixedOneDecimal(benchmark::State& state) {
  double value = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixedOneDecimal(value, 8));
    value += 0.37;
    if (value > 5000) value = 0.0;
  }
}
BENCHMARK(BM_FixedOneDecimal);

void BM_PrintedLogTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(printed(logClockNow()));
}
BENCHMARK(BM_PrintedLogTime);

}  // namespace
}  // namespace tamblor
