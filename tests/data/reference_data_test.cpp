/*
 * Runs updateDataFiles on source texts held in memory and checks the cache files it leaves in a
 * temporary directory, both when the update succeeds and when a source, a content check or a write
 * fails. SourceTable takes the place of the network: its fetch function refuses the mirror
 * address, answers at the publisher's and logs the file name, so a test can see how far the update
 * got. Tests about kept files first fill the directory through writeOld, then run the update and
 * ask isOld which files were replaced.
 */
#include "data/reference_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "support/console_capture.h"
#include "support/fake_data_host.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using Record = std::vector<std::pair<std::string, std::string>>;

const DataHosts kHosts{"http://r/", "http://t/", "http://u/", "http://b/"};

// Serves the source texts by file name from the publishers' addresses (the
// mirror fails), and records the order of the files asked for.
class SourceTable {
 public:
  SourceTable() : texts_(testing::sampleDataSources()) {}

  void set(const std::string& file, const std::string& text) { texts_[file] = text; }
  // With its text gone the file fails at the publisher's address as well as at the mirror, so no
  // address is left to serve it.
  void fail(const std::string& file) { texts_.erase(file); }

  // The returned source calls back into this table through the captured pointer, so the table must
  // outlive it.
  DataSource source() {
    return DataSource(kHosts, [this](const std::string& address) -> std::string {
      for (const std::string& file : dataSourceFileNames()) {
        if (address == dataSourceAddresses(kHosts, file).mirror) throw UserError("mirror down");
        if (address == dataSourceAddresses(kHosts, file).publisher) {
          // Logged before the lookup, so a file that cannot be served is still the last name in
          // asked(). Mirror attempts are not logged, which leaves one entry per file fetched from
          // the publisher.
          asked_.push_back(file);
          auto found = texts_.find(file);
          if (found == texts_.end()) throw UserError("cannot download " + file);
          return found->second;
        }
      }
      throw UserError("unexpected address " + address);
    });
  }
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, std::string> texts_;
  std::vector<std::string> asked_;
};

class ReferenceData : public ::testing::Test {
 protected:
  std::string directory() const { return dir_.path() + "/"; }
  std::string cacheFile(const std::string& name) const { return testing::readFileText(dir_.file(name)); }
  void writeOld(const std::vector<std::string>& names) {
    for (const auto& name : names) testing::writeFileText(dir_.file(name), "old " + name);
  }
  // Compares the whole content, for example "old items" for items, so a file that was rewritten or
  // cut short no longer counts as old.
  bool isOld(const std::string& name) const { return cacheFile(name) == "old " + name; }
  bool noTemporaryFiles() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("temp-file")) return false;
    }
    return true;
  }

  testing::TempDir dir_;
  testing::ConsoleCapture console_;
  SourceTable sources_;
};

// Listed in the order the update writes them: the failure test compares an index in this list with
// the number of files already replaced.
const std::vector<std::string> kCacheFiles = {"items",           "recipes",          "semirares",
                                              "choice-spoilers", "pulverize-groups", "faxbot-monsterlist"};

TEST_F(ReferenceData, UpdateWritesEveryCacheFileInTheSourceOrder) {
  updateDataFiles(sources_.source(), directory());
  // Equality of the whole lists means that each source was fetched once, in the listed order.
  EXPECT_EQ(sources_.asked(), dataSourceFileNames());
  EXPECT_TRUE(noTemporaryFiles());

  // Each file is exactly one printed value without a line break, and reads
  // back with the printed-form reader into the layout its readers expect.
  EXPECT_EQ(cacheFile("items"),
            "[[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")],"
            "[(\"name\",\"\\195\\137CLAIR\"),(\"id\",\"2\"),(\"fullness\",\"2\"),(\"spleen\",\"3\")],"
            "[(\"name\",\"Quote \\\"q\\\" and back\\\\slash\"),(\"id\",\"3\")]]");
  // Bytes outside printable ASCII are written as decimal escapes: \195\137 stands for C3 89, the
  // UTF-8 form of the first letter of the second name.
  auto items = maybeRead<std::vector<Record>>(cacheFile("items"));
  ASSERT_TRUE(items);
  EXPECT_EQ(items->at(1).at(0).second, "\u00C9CLAIR");
  EXPECT_EQ(items->at(2).at(0).second, "Quote \"q\" and back\\slash");

  EXPECT_EQ(cacheFile("recipes"),
            "[(\"gin and tonic\",[(\"type\",\"cocktailcrafting\"),"
            "(\"ingredients\",\"[(1,\\\"gin\\\"),(2,\\\"tonic\\\")]\")]),"
            "(\"vodka\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"potato\\\"\")])]");
  auto recipes = maybeRead<std::vector<std::pair<std::string, Record>>>(cacheFile("recipes"));
  ASSERT_TRUE(recipes);
  using Numbered = std::vector<std::pair<int, std::string>>;
  // The ingredients value is itself printed text inside a printed record, so it takes a second
  // read to get the numbered list out of the string.
  EXPECT_EQ(maybeRead<Numbered>(recipes->at(0).second.at(1).second), (Numbered{{1, "gin"}, {2, "tonic"}}));
  EXPECT_EQ(maybeRead<std::string>(recipes->at(1).second.at(1).second), "potato");

  EXPECT_EQ(cacheFile("semirares"), "[\"All The Rave\",\"Lunchboxing\"]");
  EXPECT_EQ(maybeRead<std::vector<std::string>>(cacheFile("semirares")),
            (std::vector<std::string>{"All The Rave", "Lunchboxing"}));

  EXPECT_EQ(cacheFile("choice-spoilers"),
            "[[(\"choice number\",\"12\"),(\"spoilers\",\"[\\\"Get a thing\\\",\\\"Leave\\\"]\")],"
            "[(\"choice number\",\"13\"),(\"spoilers\",\"[\\\"Only\\\"]\")]]");
  auto spoilers = maybeRead<std::vector<Record>>(cacheFile("choice-spoilers"));
  ASSERT_TRUE(spoilers);
  // The number is stored as the text "12", so it also needs a read of its own.
  EXPECT_EQ(maybeRead<int>(spoilers->at(0).at(0).second), 12);
  EXPECT_EQ(maybeRead<std::vector<std::string>>(spoilers->at(0).at(1).second),
            (std::vector<std::string>{"Get a thing", "Leave"}));

  EXPECT_EQ(cacheFile("pulverize-groups"), "[(\"Worthless\",[30,25,26]),(\"Twinkly\",[31])]");
  EXPECT_EQ(
      (maybeRead<std::vector<std::pair<std::string, std::vector<long long>>>>(cacheFile("pulverize-groups"))),
      (std::vector<std::pair<std::string, std::vector<long long>>>{{"Worthless", {30, 25, 26}}, {"Twinkly", {31}}}));

  EXPECT_EQ(cacheFile("faxbot-monsterlist"),
            "[[(\"name\",\"blooper\"),(\"command\",\"blooper\"),(\"category\",\"Sea &amp; sky\"),"
            "(\"description\",\"Blooper\")]]");
  EXPECT_TRUE(maybeRead<std::vector<Record>>(cacheFile("faxbot-monsterlist")));

  EXPECT_TRUE(console_.lines().size() == 8u);  // one mirror failure line per file
  // Eight lines in all and eight of this one leave no room for any other message in a successful
  // update.
  EXPECT_EQ(console_.count("load_data_file exception: user error (mirror down)"), 8u);
}

TEST_F(ReferenceData, NamesWithQuotesBackslashesAndHighCharactersReadBackUnchanged) {
  // The explicit length 17 counts bytes, two of them for the accented letter. The digit right
  // after that letter probes where a decimal escape ends: the 1 must not be read back as part of
  // the escape for byte 169.
  const std::string name = std::string("a\"b\\c \u00E91 \x01 \x7F end", 17);
  // Both replaced sources keep a known first entry, because without it the content checks would
  // reject the parsed list and no file would be written. The probing name therefore sits at index
  // 1 in both.
  sources_.set("itemdescs.txt", "h\n1\t\t\tOrcish Frat House blueprints\n2\t\t\t" + name + "\n");
  sources_.set("Quormace.java", "{ \"All The Rave\", SEMIRARE }\n{ \"" + name + "\", SEMIRARE }\n");
  updateDataFiles(sources_.source(), directory());
  for (const std::string& file : {std::string("items"), std::string("semirares")}) {
    std::string text = cacheFile(file);
    // Holds whether char is signed or not: a byte such as 195 is either negative or above 126, and
    // fails both ways.
    for (char c : text)
      EXPECT_TRUE(c >= 32 && c <= 126) << file << " holds byte " << int(static_cast<unsigned char>(c));
  }
  EXPECT_EQ(maybeRead<std::vector<Record>>(cacheFile("items"))->at(1).at(0).second, name);
  EXPECT_EQ(maybeRead<std::vector<std::string>>(cacheFile("semirares"))->at(1), name);
}

TEST_F(ReferenceData, FailedChecksPrintTheirLinesAndKeepTheOldFiles) {
  writeOld(kCacheFiles);
  // Both texts parse, but lack the entries the checks look for. Such a failure does not throw: the
  // two files stay old and the update goes on to the other four.
  sources_.set("itemdescs.txt", "h\n5\t\t\tsome item\n");
  sources_.set("Quormace.java", "{ \"Lunchboxing\", SEMIRARE }\n");
  updateDataFiles(sources_.source(), directory());
  EXPECT_TRUE(isOld("items"));
  EXPECT_TRUE(isOld("semirares"));
  for (const char* file : {"recipes", "choice-spoilers", "pulverize-groups", "faxbot-monsterlist"}) {
    EXPECT_FALSE(isOld(file)) << file;
  }
  std::vector<std::string> lines;
  // The mirror fails for each source here too, so those lines are dropped to leave just the output
  // of the checks.
  for (const std::string& line : console_.lines()) {
    if (!line.starts_with("load_data_file exception: ")) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"  ---   ", "Error parsing item names!", "  ---   ", "  1 items, data:",
                                             "      [[(\"name\",\"some item\"),(\"id\",\"5\")]]", "  ---   ",
                                             "Error parsing item names!", "  ---   ", "Error parsing semirares!"}));
}

TEST_F(ReferenceData, AFailureInTheMiddleKeepsEarlierFilesNewAndLaterOnesOld) {
  struct Case {
    std::string file;  // the source that fails
    // Null means that the source is served with the text below instead of being taken away.
    void (SourceTable::*breakIt)(const std::string&);
    std::string text;      // for a source that is there but does not parse
    std::size_t newFiles;  // cache files (in order) written before the failure
  };
  const std::vector<Case> cases = {
      {"itemdescs.txt", &SourceTable::fail, "", 0},
      {"fullness.txt", &SourceTable::fail, "", 0},
      {"concoctions.txt", &SourceTable::fail, "", 1},
      {"Quormace.java", &SourceTable::fail, "", 2},
      {"68727.user.js", &SourceTable::fail, "", 3},
      {"67792.user.js", nullptr, "var groupList = {});\n", 4},
      {"faxbot.xml", nullptr, "<monsterdata>\n<name>x</name>\n</monsterdata>\n", 5},
  };
  for (const Case& c : cases) {
    // A fresh table per case, so that neither the broken source nor the log of the case before
    // carries over.
    SourceTable sources;
    if (c.breakIt) {
      (sources.*c.breakIt)(c.file);
    } else {
      sources.set(c.file, c.text);
    }
    writeOld(kCacheFiles);
    EXPECT_THROW(updateDataFiles(sources.source(), directory()), UserError) << c.file;
    // With newFiles 2, as for Quormace.java, items and recipes must be new and the four from index
    // 2 on still old. A failing fullness.txt gives 0 because items is written only after that
    // source has been read too.
    for (std::size_t i = 0; i < kCacheFiles.size(); ++i) {
      EXPECT_EQ(isOld(kCacheFiles[i]), i >= c.newFiles) << c.file << ": " << kCacheFiles[i];
    }
    // nothing after the failing source is downloaded
    EXPECT_EQ(sources.asked().back(), c.file);
    EXPECT_TRUE(noTemporaryFiles());
  }
}

TEST_F(ReferenceData, AnUnwritableCacheFileFailsTheUpdate) {
  std::filesystem::create_directories(dir_.file("recipes"));  // a directory where the file should be
  EXPECT_ANY_THROW(updateDataFiles(sources_.source(), directory()));
  // No old files were written in this test, so content here shows that items was finished before
  // recipes failed.
  EXPECT_FALSE(cacheFile("items").empty());
  // The failed write ends the update at once: the source of the next cache file is not asked for.
  EXPECT_EQ(sources_.asked().back(), "concoctions.txt");
  EXPECT_TRUE(noTemporaryFiles());
}

}  // namespace
}  // namespace tamblor
