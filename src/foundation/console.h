#pragma once
// The console: standard output, one whole line at a time under one lock, flushed.
// Tests install a capture to read what the system printed.
#include <functional>
#include <string>

namespace tamblor {

// Prints text followed by a line break as one unit.
void consoleLine(const std::string& text);

// Replaces where console lines go (nullptr restores standard output). Returns the
// previous sink. Meant for tests.
using ConsoleSink = std::function<void(const std::string& line)>;
ConsoleSink setConsoleSink(ConsoleSink sink);

}  // namespace tamblor
