#pragma once
// Fixture for the Lua API tests that run the player's scripts through the
// hook runners: the script fixture plus the request's game session (its
// item cell) and the reference-data cache directory "cache/data/" in the
// working directory.
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "foundation/records.h"
#include "foundation/uri.h"
#include "scripting/hooks.h"
#include "scripting/script_test_support.h"
#include "support/temp_dir.h"

namespace tamblor::testing {

class HookScriptTest : public ScriptTest {
 protected:
  HookScriptTest() {
    ref.sessionDataField = newSession();
    std::filesystem::create_directories(dir.file("cache/data"));
  }

  // Fresh session data: an empty item cell (no database queues).
  static SessionDataPtr newSession() {
    return std::make_shared<SessionDataType>(makeSessionData([](Ref, DatabaseAction) {}, [](Ref, DatabaseAction) {}));
  }

  // Writes cache/data/<name> with exactly this text.
  void cacheFile(const std::string& name, const std::string& text) {
    writeFileText(dir.file("cache/data/" + name), text);
  }

  // Runs the text as "scripts/printer.lua" over a page of /main.php.
  std::string runPrinter(const std::string& script) { return runPrinterWith(ref, script); }
  std::string runPrinterWith(Ref context, const std::string& script) {
    return runPrinterOver(context, script, "<html>main</html>", {});
  }
  // The same with the page text (global "text") and the parameters (global
  // "params") given.
  std::string runPrinterOver(Ref context, const std::string& script, const std::string& pageText,
                             const FormParams& params) {
    writeScript("printer.lua", script);
    const Uri page = mkUri("/main.php");
    return hookOutcome(runPrinterHook(context, page, page, pageText, params));
  }

  // Runs the text as "scripts/process-page.lua" over a page of /main.php.
  std::string runProcess(const std::string& script) {
    writeScript("process-page.lua", script);
    const Uri page = mkUri("/main.php");
    return hookOutcome(runProcessHook(ref, page, page, "<html>main</html>", {}));
  }

  // Runs the text as "scripts/intercept.lua" for a GET of /inventory.php; the
  // first of the two texts it must return.
  std::string runIntercept(const std::string& script) {
    writeScript("intercept.lua", script);
    return hookOutcome(runInterceptHook(printParams, ref, mkUri("/inventory.php"), {}, "GET"));
  }
};

// Lua helpers a test script starts with:
//   dump(v)        a value as text, table keys sorted (numbers first), e.g.
//                  {[1]="a",["k"]={[2]=true}}; strings quoted as %q does
//   caught(f, ...) "caught: " + the message of the error f raised, or
//                  "no failure" when it returned
inline const std::string kLuaHelpers = R"(
local function dump(v)
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) == "number"
  end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = "[" .. dump(k) .. "]=" .. dump(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end
local function caught(f, ...)
  local ok, message = pcall(f, ...)
  if ok then return "no failure" end
  return "caught: " .. tostring(message)
end
)";

}  // namespace tamblor::testing
