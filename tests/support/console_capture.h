#pragma once
// Test support: captures console lines (consoleLine) for its scope instead of
// printing them, and restores the previous sink afterwards.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/console.h"

namespace tamblor::testing {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    previous_ = setConsoleSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(*mutex_);
      lines_.push_back(line);
    });
  }
  ~ConsoleCapture() { setConsoleSink(std::move(previous_)); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The lines printed so far, in order, without their line breaks. A copy:
  // keep it in a variable before taking iterators (two calls give two copies).
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    return lines_;
  }
  // All lines, each followed by "\n".
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }
  // How many lines equal line exactly.
  std::size_t count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(*mutex_);
    std::size_t n = 0;
    for (const auto& printed : lines_) n += printed == line ? 1 : 0;
    return n;
  }
  // True when some line contains the text.
  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(*mutex_);
    for (const auto& printed : lines_) {
      if (printed.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(*mutex_);
    lines_.clear();
  }

 private:
  // On the heap: a capture lives on a test's stack, where its lock would
  // share its address with locks of other tests, and the thread sanitizer
  // would take them for one lock (reporting lock-order cycles between tests).
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::vector<std::string> lines_;
  ConsoleSink previous_;
};

}  // namespace tamblor::testing
