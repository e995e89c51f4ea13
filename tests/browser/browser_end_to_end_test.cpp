// End-to-end in a real browser: headless Chromium, driven by play.mjs
// (puppeteer-core under node), plays through the real tamblor binary against
// the fake game site. This side starts the site and the binary with hook
// scripts that mark the pages, runs the browser script, and restarts the
// binary when the script asks for it on the control server.
//
// What only a browser does is covered here: the login form's inline script,
// the cookie on localhost, the redirect after the form post, the frameset's
// parallel page loads, favicon requests and the main page's fetch-driven
// chat poll. TAMBLOR_SKIP_BROWSER_TEST=1 skips the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_game_server.h"
#include "support/fake_game_site.h"
#include "support/server_process.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::RecordedRequest;

const std::string kSourceDir = TAMBLOR_SOURCE_DIR;
const std::string kBrowserTestDir = kSourceDir + "/tests/browser";
// The browser script bounds its own run below this; past it the script is
// stopped and the test fails.
constexpr auto kBrowserRunLimit = 50s;

bool browserTestSkipped() {
  const char* skip = std::getenv("TAMBLOR_SKIP_BROWSER_TEST");
  return skip && std::string(skip) == "1";
}

class BrowserEndToEnd : public testing::TamblorBinaryTest {
 protected:
  void SetUp() override {
    if (browserTestSkipped()) {
      std::cout << "TAMBLOR_SKIP_BROWSER_TEST=1: the browser end-to-end test is skipped\n";
      GTEST_SKIP() << "TAMBLOR_SKIP_BROWSER_TEST=1";
    }
    ASSERT_TRUE(std::filesystem::exists(kBrowserTestDir + "/node_modules/puppeteer-core/package.json"))
        << "puppeteer-core is not installed in " << kBrowserTestDir
        << "/node_modules: run `bash scripts/install-deps.sh` (make does it)";
    installBrowserLauncher("#!/bin/sh\nexit 0\n");
    std::filesystem::create_directories(work_.file("scripts"));
    // The marking hooks of this test; the intercept and automate hooks are the
    // pass-through examples a new player starts with.
    for (const char* name : {"process-page.lua", "printer.lua", "chat.lua"}) {
      std::filesystem::copy_file(kBrowserTestDir + "/scripts/" + name, work_.file(std::string("scripts/") + name));
    }
    for (const char* name : {"intercept.lua", "automate.lua"}) {
      std::filesystem::copy_file(kSourceDir + "/examples/scripts/" + name, work_.file(std::string("scripts/") + name));
    }
    control_.route("/restart", [this](const RecordedRequest&) { return restartBinary(); });
    std::lock_guard<std::mutex> lock(processMutex_);
    start();
    ASSERT_TRUE(waitUntilServing()) << console();
  }

  void TearDown() override {
    std::lock_guard<std::mutex> lock(processMutex_);
    process_.reset();
  }

  // The control server's "/restart": stops the binary by its process id,
  // starts it again on the same port and answers once it serves.
  FakeAnswer restartBinary() {
    std::lock_guard<std::mutex> lock(processMutex_);
    process_.reset();
    ++restarts_;
    start(std::nullopt, consoleFile(restarts_));
    if (!waitUntilServing()) return FakeAnswer::status(500, "Not Serving", "the restarted binary does not serve");
    return FakeAnswer::ok("restarted");
  }

  static std::string consoleFile(int restart) {
    return restart == 0 ? "console.txt" : "console-" + std::to_string(restart) + ".txt";
  }

  // The binary's console output of every start, for failure messages.
  std::string consoles() {
    std::string text;
    for (int run = 0; run <= restarts_; ++run) {
      text += "\n--- tamblor console (" + consoleFile(run) + ")\n" + console(consoleFile(run));
    }
    return text;
  }

  testing::FakeGameSite site_{game_};
  std::mutex processMutex_;
  int restarts_ = 0;
  // Last, so it is destroyed first: no restart runs once the fixture goes.
  testing::FakeGameServer control_;
};

TEST_F(BrowserEndToEnd, LogInPlayChatReadTheLogsAndReloadAfterARestart) {
  // Only this run's screenshots: none of an earlier run is left to mislead.
  const std::string outputDir = BROWSER_OUTPUT_DIR;
  std::filesystem::remove_all(outputDir);
  std::filesystem::create_directories(outputDir);
  std::filesystem::create_directories(work_.file("chromium-profile"));
  const std::string browserOutput = work_.file("browser.txt");
  std::optional<int> exit;
  {
    testing::ServerProcess script("/usr/bin/env", work_.path(),
                                  {
                                      {"TAMBLOR_URL", "http://" + host() + "/"},
                                      {"CONTROL_URL", control_.baseAddress()},
                                      {"LOGIN_NAME", site_.world().character().name},
                                      {"LOGIN_PASSWORD", site_.password()},
                                      {"OUTPUT_DIR", outputDir},
                                      {"PROFILE_DIR", work_.file("chromium-profile")},
                                  },
                                  browserOutput, {"node", kBrowserTestDir + "/play.mjs"});
    exit = script.waitForExit(kBrowserRunLimit);
  }  // a script still running is stopped here
  // The script's steps, screenshot paths and, on a failure, the browser's
  // console messages and the last page's text.
  std::cout << testing::readFileText(browserOutput) << std::flush;
  std::lock_guard<std::mutex> lock(processMutex_);
  ASSERT_TRUE(exit.has_value()) << "the browser script did not end within "
                                << std::chrono::seconds(kBrowserRunLimit).count() << " s" << consoles();
  ASSERT_NE(*exit, 127) << "node was not found on PATH";
  EXPECT_EQ(*exit, 0) << "the browser script failed (its report is above)" << consoles();
  EXPECT_EQ(site_.acceptedLogins(), 1) << consoles();
  EXPECT_EQ(site_.settingsStorage().fetches().size(), 1u) << "the login reads the stored settings once";
  EXPECT_EQ(restarts_, 1);
  // The browser asked for its favicon on its own; it went through the chat path.
  const auto requests = game_.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                          [](const RecordedRequest& request) { return request.path() == "/favicon.ico"; }));
}

}  // namespace
}  // namespace tamblor
