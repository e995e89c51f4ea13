#pragma once
// Fixture for end-to-end tests: the real tamblor binary (TAMBLOR_BINARY) in a
// temporary working directory, with TAMBLOR_DIRECTORY (its "data" directory),
// TAMBLOR_SERVER (a fake game server the test owns) and TAMBLOR_PORT (a free
// loopback port), a stub browser launcher first on PATH, stopped by its
// process id. Current reference-data stamps are pre-written into the working
// directory, so the binary downloads nothing (a test that wants the data
// check to run clears writeCurrentStamps_). Every wait is bounded.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/browser_client.h"
#include "support/data_stamps.h"
#include "support/fake_game_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tamblor::testing {

class TamblorBinaryTest : public ::testing::Test {
 protected:
  // Writes the browser launcher the binary finds first on PATH (bin/xdg-open)
  // as an executable shell script.
  void installBrowserLauncher(const std::string& script) {
    std::filesystem::create_directories(work_.file("bin"));
    writeFileText(work_.file("bin/xdg-open"), script);
    ::chmod(work_.file("bin/xdg-open").c_str(), 0755);
  }

  // Starts the binary; TAMBLOR_PORT is portSetting when given, else the free
  // port. Its console output goes to consoleFile in the working directory.
  void start(std::optional<std::string> portSetting = {}, const std::string& consoleFile = "console.txt") {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::optional<std::string>> environment{
        {"TAMBLOR_DIRECTORY", work_.file("data") + "/"},
        {"TAMBLOR_SERVER", game_.baseAddress()},
        {"TAMBLOR_PORT", portSetting ? *portSetting : std::to_string(port_)},
        {"PATH", work_.file("bin") + ":" + (path ? path : "/usr/bin:/bin")},
    };
    for (const auto& [name, value] : extraEnvironment_) environment[name] = value;
    if (writeCurrentStamps_) writeCurrentDataStamps(work_.path());
    process_ = std::make_unique<ServerProcess>(TAMBLOR_BINARY, work_.path(), environment, work_.file(consoleFile));
  }

  // What the binary wrote to its console so far ("" before it wrote anything).
  std::string console(const std::string& consoleFile = "console.txt") {
    try {
      return readFileText(work_.file(consoleFile));
    } catch (...) {
      return "";
    }
  }

  std::string host() const { return "localhost:" + std::to_string(port_); }

  // Writes a hook script into the working directory's "scripts" directory.
  void script(const std::string& name, const std::string& source) {
    writeFileText(work_.file("scripts/" + name), source);
  }

  // A browser request carrying the game's session cookie, with a form body
  // when one is given.
  std::string sendWithSession(const std::string& gameSession, const std::string& method, const std::string& target,
                              const std::string& body = "") {
    using namespace std::chrono_literals;
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: PHPSESSID=" +
                          gameSession + "\r\n";
    if (!body.empty()) {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    return sendRawRequest(port_, request + "\r\n" + body, 20s);
  }

  // Waits (bounded) until the server answers something other than 503 (still
  // loading its data files); false when it never does or the process ended.
  // Each 503 answer seen on the way is handed to onLoading, when given.
  bool waitUntilServing(const std::function<void(const std::string&)>& onLoading = nullptr) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 500; ++i) {
      try {
        std::string answer = sendRawRequest(port_, getRequest("/favicon.ico", host()), 5s);
        if (answer.rfind("HTTP/1.1 503 ", 0) != 0) return true;
        if (onLoading) onLoading(answer);
      } catch (const std::exception&) {
        // not listening yet
      }
      if (process_ && !process_->running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir work_;
  FakeGameServer game_;
  int port_ = freeLoopbackPort();
  std::unique_ptr<ServerProcess> process_;
  // Pre-write current reference-data stamps before starting (see the top).
  bool writeCurrentStamps_ = true;
  // Further environment of the binary (a value of nullopt removes the variable).
  std::map<std::string, std::optional<std::string>> extraEnvironment_;
};

}  // namespace tamblor::testing
