#pragma once
// Fixture for tests that run real Lua scripts: a temporary working directory
// with a "scripts" directory, the text logs kept there under a fixed clock, a
// log-only request context and the console captured.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging.h"
#include "foundation/records.h"
#include "scripting/hooks.h"
#include "support/console_capture.h"
#include "support/script_directory.h"
#include "support/temp_dir.h"

namespace tamblor::testing {

// The text a hook runner gave (the intercept runner: its page text), or
// "failure: " + the failure's message.
template <typename T>
std::string hookOutcome(const HookResult<T>& result) {
  if (const auto* failure = std::get_if<ScriptFailure>(&result)) return "failure: " + failure->message;
  if constexpr (std::is_same_v<T, std::string>) {
    return std::get<std::string>(result);
  } else {
    return std::get<T>(result).text;
  }
}

class ScriptTest : public ::testing::Test {
 protected:
  ScriptTest() : ref(RefType::logOnly(channel)) { previousClock_ = setLogClock([] { return UtcTime{}; }); }
  ~ScriptTest() override {
    drainLogQueue(*channel);
    setLogClock(previousClock_);
  }

  // Writes scripts/<name> and returns its relative path.
  std::string writeScript(const std::string& name, const std::string& text) {
    dir.script(name, text);
    return "scripts/" + name;
  }

  // The lines of lua-log.txt after the queued writes ran.
  std::vector<std::string> luaLogLines() {
    drainLogQueue(*channel);
    std::vector<std::string> lines;
    if (!std::filesystem::exists(dir.file("lua-log.txt"))) return lines;
    std::istringstream in(readFileText(dir.file("lua-log.txt")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ScriptDirectory dir;  // the working directory and the text logs' place
  LogChannelPtr channel = std::make_shared<LogChannel>();
  RefType ref;
  ConsoleCapture console;

 private:
  LogClock previousClock_;
};

}  // namespace tamblor::testing
