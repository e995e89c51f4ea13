/*
 * Writes console lines to the installed sink, else to standard output, under one mutex that also
 * guards replacing the sink.
 */
#include "foundation/console.h"

#include <cstdio>
#include <mutex>

namespace tamblor {
namespace {
std::mutex& consoleMutex() {
  static std::mutex mutex;
  return mutex;
}
ConsoleSink& currentSink() {
  static ConsoleSink sink;
  return sink;
}
}  // namespace

void consoleLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  if (currentSink()) {
    // The sink runs with the mutex held, so it must not call consoleLine or setConsoleSink itself.
    currentSink()(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

ConsoleSink setConsoleSink(ConsoleSink sink) {
  std::lock_guard<std::mutex> lock(consoleMutex());
  ConsoleSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

}  // namespace tamblor
