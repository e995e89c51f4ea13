// Fuzzes the log viewer's reading of a detailed log: the bytes are cut into
// lines as they stream from the file (the first byte picks the size of the
// chunks the line splitter is fed), each line goes through parseLogEntry, and
// the entries it yields through summarizeTurns. The viewer fails its page at
// the first refused line; here refused lines are skipped, so the summary also
// sees every mix of entries that the lines around a refusal could give. A
// refusal must be a UserError; however the bytes arrive, every line feed ends
// one line; the summary has at most one line per entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/log_viewer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 8;  // 0: the whole text at once
  auto input = tamblor::fuzz::inputText(data + 1, size - 1, tamblor::fuzz::kOwnFileBound);
  if (!input) return 0;
  const std::string& text = *input;

  std::vector<tamblor::LogEntry> entries;
  std::int64_t lineNumber = 0;
  tamblor::LineSplitter lines([&](const std::string& line) {
    ++lineNumber;
    tamblor::fuzz::readsOrRefuses([&] {
      if (auto entry = tamblor::parseLogEntry(lineNumber, line)) entries.push_back(std::move(*entry));
    });
  });
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t length = chunk == 0 ? rest.size() : std::min(chunk, rest.size());
    lines.feed(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  lines.finish();
  // Every line feed ends a line; text after the last one is one more line.
  const auto lineFeeds = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
  if (lineNumber != lineFeeds + (text.empty() || text.back() == '\n' ? 0 : 1)) {
    tamblor::fuzz::fault("the line splitter lost or invented a line");
  }

  tamblor::fuzz::readsOrRefuses([&] {
    if (tamblor::summarizeTurns(entries).size() > entries.size()) tamblor::fuzz::fault("more turns than entries");
  });
  return 0;
}
