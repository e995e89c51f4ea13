// End-to-end: the real tamblor binary downloads its reference data from fake
// data hosts on loopback (the four host variables point at them), at start-up
// before it serves pages and later on page requests when the schedule says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/printed_form.h"
#include "foundation/util.h"
#include "support/browser_client.h"
#include "support/data_stamps.h"
#include "support/fake_data_host.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

// Six cache files are made from eight downloads, so the counts of 8 in the tests below refer to
// source files and not to these.
const std::vector<std::string> kCacheFiles = {"items",           "recipes",          "semirares",
                                              "choice-spoilers", "pulverize-groups", "faxbot-monsterlist"};
using Record = std::vector<std::pair<std::string, std::string>>;

// Runs the binary against a fake game host and fake data hosts. A test first arranges answers, old
// files or stamps, then calls start and waits until the server serves; the checks read the console
// output, the cache files on disk and the requests that the fake hosts recorded.
class ReferenceDataEndToEnd : public testing::TamblorBinaryTest {
 protected:
  void SetUp() override {
    installBrowserLauncher("#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + work_.file("browser.txt") + "'\n");
    extraEnvironment_ = data_.environment();
    // With current stamps in place the start-up would find nothing to do. Tests about the start-up
    // download need them absent; the last test switches them back on.
    writeCurrentStamps_ = false;
    game_.route("/main.php", FakeAnswer::ok("<html>main</html>"));
    // Hook scripts that pass every page through unchanged.
    std::filesystem::create_directories(work_.file("scripts"));
    testing::writeFileText(work_.file("scripts/process-page.lua"), "return text\n");
    testing::writeFileText(work_.file("scripts/printer.lua"), "return text\n");
    testing::writeFileText(work_.file("scripts/intercept.lua"), "return submit_page(request_type, requestpath)\n");
    testing::writeFileText(work_.file("scripts/automate.lua"), "return text\n");
  }

  std::string cacheFile(const std::string& name) { return testing::readFileText(work_.file("cache/data/" + name)); }
  // Fills the cache with recognisable text that no update would produce. No stamps are written
  // with it, so the update at start-up still runs.
  void writeOldCacheFiles() {
    std::filesystem::create_directories(work_.file("cache/data"));
    for (const auto& name : kCacheFiles) testing::writeFileText(work_.file("cache/data/" + name), "old " + name);
  }
  bool isOld(const std::string& name) { return cacheFile(name) == "old " + name; }
  std::size_t consoleCount(const std::string& text) {
    // Takes one copy of the output, since the program may still be writing while the text is
    // searched.
    std::string all = console();
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  std::string getPage(const std::string& target) {
    return testing::sendRawRequest(port_, testing::getRequest(target, host()));
  }
  // Waits (bounded) until the console holds the text.
  bool waitForConsole(const std::string& text) {
    // At most 500 rounds of 20 ms, so about ten seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      if (console().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::FakeDataHost data_;
};

TEST_F(ReferenceDataEndToEnd, AFreshStartDownloadsEverythingBeforeItServes) {
  // The last file comes late, so that the 503 answers can be seen to last.
  data_.answerMirror("faxbot.xml", FakeAnswer::ok(testing::sampleDataSources().at("faxbot.xml")).delayed(500ms));
  start();
  int loading = 0;
  // The callback counts the answers that arrive before the server is ready. The late last file
  // makes sure that there is time for at least one.
  ASSERT_TRUE(waitUntilServing([&loading](const std::string&) { ++loading; })) << console();
  EXPECT_GT(loading, 0);

  // The server serves only once the update has ended: everything is in place.
  const std::string out = console();
  const std::size_t announced = out.find("Downloading data files...\n");
  const std::size_t updated = out.find("Data files updated.\n");
  ASSERT_NE(announced, std::string::npos) << out;
  ASSERT_NE(updated, std::string::npos) << out;
  EXPECT_LT(announced, updated);
  EXPECT_EQ(out.find("load_data_file exception: "), std::string::npos) << out;

  const std::vector<std::string> order = {"itemdescs.txt", "fullness.txt",  "spleenhit.txt", "concoctions.txt",
                                          "Quormace.java", "68727.user.js", "67792.user.js", "faxbot.xml"};
  // Comparing the whole list checks the order as well as the set: each file is fetched once, in
  // this fixed sequence.
  EXPECT_EQ(data_.mirrorDownloads(), order);
  EXPECT_TRUE(data_.publisherDownloads().empty());
  for (const auto& request : data_.mirror().requests()) {
    EXPECT_EQ(request.method, "GET");
    // The data hosts get the program's version as user agent and no cookie.
    EXPECT_EQ(request.header("User-Agent"), versionString);
    EXPECT_FALSE(request.header("Cookie"));
  }

  // After a full success both stamps hold the same text, a pair of the program version and a time.
  EXPECT_EQ(cacheFile("last_update"), cacheFile("last_attempt"));
  auto stamp = maybeRead<std::pair<std::string, UtcTime>>(cacheFile("last_update"));
  ASSERT_TRUE(stamp) << cacheFile("last_update");
  EXPECT_EQ(stamp->first, versionString);
  // Reading each file back in its own type shows more than that it exists: the text must parse in
  // full. The types differ, and those with a comma outside parentheses need an extra pair to pass
  // through the macro.
  EXPECT_TRUE(maybeRead<std::vector<Record>>(cacheFile("items")));
  EXPECT_TRUE((maybeRead<std::vector<std::pair<std::string, Record>>>(cacheFile("recipes"))));
  EXPECT_TRUE(maybeRead<std::vector<std::string>>(cacheFile("semirares")));
  EXPECT_TRUE(maybeRead<std::vector<Record>>(cacheFile("choice-spoilers")));
  EXPECT_TRUE((maybeRead<std::vector<std::pair<std::string, std::vector<long long>>>>(cacheFile("pulverize-groups"))));
  EXPECT_TRUE(maybeRead<std::vector<Record>>(cacheFile("faxbot-monsterlist")));
  // The browser runs as a separate process and may write its file after the server is already
  // answering, so this waits for up to 250 times 20 ms, or five seconds.
  for (int i = 0; i < 250 && !std::filesystem::exists(work_.file("browser.txt")); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(work_.file("browser.txt")));

  // With current stamps, page requests start checks that download nothing.
  const std::size_t before = data_.mirror().requestCount() + data_.publisher().requestCount();
  for (int i = 0; i < 3; ++i) EXPECT_NE(getPage("/main.php").find("<html>main</html>"), std::string::npos);
  // A page can be answered before the check it started has ended. The pause gives a wrong download
  // time to show up in the counts.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(data_.mirror().requestCount() + data_.publisher().requestCount(), before);
  EXPECT_EQ(consoleCount("Downloading data files..."), 1u);
}

TEST_F(ReferenceDataEndToEnd, WithTheMirrorRefusingEveryFileComesFromItsPublisher) {
  data_.mirror().refuseConnections(true);
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  // One line for each of the eight files: a refused mirror is reported but is not yet a failed
  // update, because the publisher is asked next.
  EXPECT_EQ(consoleCount("load_data_file exception: "), 8u) << console();
  EXPECT_NE(console().find("Data files updated.\n"), std::string::npos) << console();
  EXPECT_EQ(data_.publisherDownloads().size(), 8u);
  for (const auto& name : kCacheFiles) EXPECT_FALSE(cacheFile(name).empty()) << name;
  for (const auto& request : data_.publisher().requests()) EXPECT_EQ(request.header("User-Agent"), versionString);
}

TEST_F(ReferenceDataEndToEnd, AFailureInTheMiddleKeepsTheLaterFilesOldAndWritesFailed) {
  writeOldCacheFiles();
  // Both sources of the sixth download are cut off, so the fallback cannot help. The three cache
  // files made from the first five downloads are already replaced by then and stay new.
  data_.answerMirror("68727.user.js", FakeAnswer::closeWithout());
  data_.answerPublisher("68727.user.js", FakeAnswer::closeWithout());
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  EXPECT_NE(console().find("Failed to update data files: "), std::string::npos) << console();
  EXPECT_EQ(console().find("Data files updated."), std::string::npos) << console();
  for (const char* name : {"items", "recipes", "semirares"}) EXPECT_FALSE(isOld(name)) << name;
  for (const char* name : {"choice-spoilers", "pulverize-groups", "faxbot-monsterlist"})
    EXPECT_TRUE(isOld(name)) << name;
  // The two stamps part ways here: last_update holds the plain word failed, while last_attempt
  // still holds a readable version and time.
  EXPECT_EQ(cacheFile("last_update"), "failed");
  EXPECT_TRUE((maybeRead<std::pair<std::string, UtcTime>>(cacheFile("last_attempt"))));
  // The failing host does not stop the server.
  EXPECT_NE(getPage("/main.php").find("<html>main</html>"), std::string::npos);
}

TEST_F(ReferenceDataEndToEnd, UnreachableHostsStillLetTheServerServe) {
  data_.mirror().refuseConnections(true);
  data_.publisher().refuseConnections(true);
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  EXPECT_NE(console().find("Failed to update data files: "), std::string::npos) << console();
  EXPECT_EQ(cacheFile("last_update"), "failed");
  EXPECT_NE(getPage("/main.php").find("<html>main</html>"), std::string::npos);
  // Page requests within the pause after the failed attempt download nothing.
  std::this_thread::sleep_for(300ms);
  // The count of one is the attempt made at start-up. The page request above did not add another,
  // although last_update says failed.
  EXPECT_EQ(consoleCount("Downloading data files..."), 1u);
}

TEST_F(ReferenceDataEndToEnd, FailedChecksPrintTheirLinesAndLeaveTheOldFiles) {
  writeOldCacheFiles();
  // Each source downloads well but yields too little to be accepted. The single item row becomes a
  // record with the name some item and the id 7, which is the data printed between the two error
  // banners.
  data_.serveFile("itemdescs.txt", "header\n7\t\t\tsome item\n");
  data_.serveFile("Quormace.java", "{ \"Lunchboxing\", SEMIRARE },\n");
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  const std::string out = console();
  EXPECT_NE(
      out.find("  ---   \nError parsing item names!\n  ---   \n  1 items, data:\n"
               "      [[(\"name\",\"some item\"),(\"id\",\"7\")]]\n  ---   \nError parsing item names!\n  ---   \n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Error parsing semirares!\n"), std::string::npos) << out;
  // A rejected file is not a failed update: its old content stays, the other four are replaced,
  // and both stamps are written as after a success. Compare the broken download above, which stops
  // everything after it.
  EXPECT_NE(out.find("Data files updated.\n"), std::string::npos) << out;
  EXPECT_TRUE(isOld("items"));
  EXPECT_TRUE(isOld("semirares"));
  for (const char* name : {"recipes", "choice-spoilers", "pulverize-groups", "faxbot-monsterlist"}) {
    EXPECT_FALSE(isOld(name)) << name;
  }
  EXPECT_EQ(cacheFile("last_update"), cacheFile("last_attempt"));
}

TEST_F(ReferenceDataEndToEnd, APageRequestUpdatesWhenTheScheduleSaysSo) {
  writeCurrentStamps_ = true;
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  // With current stamps the start-up goes straight to serving, so the downloads counted below can
  // come only from the page request.
  EXPECT_EQ(console().find("Downloading data files..."), std::string::npos) << console();
  EXPECT_TRUE(data_.mirrorDownloads().empty());

  // A day later by the stamps: the next page request starts the update.
  const std::string old = testing::dataStampText(nowUtc() - std::chrono::hours(25));
  testing::writeFileText(work_.file("cache/data/last_update"), old);
  testing::writeFileText(work_.file("cache/data/last_attempt"), old);
  EXPECT_NE(getPage("/main.php").find("<html>main</html>"), std::string::npos);
  // The page is answered without proof that the update has ended, so the test must wait for this
  // line before it looks at the downloads and stamps.
  ASSERT_TRUE(waitForConsole("Data files updated.")) << console();
  EXPECT_NE(console().find("Updating data files... ["), std::string::npos) << console();
  EXPECT_EQ(data_.mirrorDownloads().size(), 8u);
  EXPECT_NE(cacheFile("last_update"), old);
  EXPECT_EQ(cacheFile("last_update"), cacheFile("last_attempt"));
}

}  // namespace
}  // namespace tamblor
