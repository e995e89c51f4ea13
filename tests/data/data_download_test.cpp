#include "data/data_download.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/errors.h"
#include "foundation/util.h"
#include "support/console_capture.h"
#include "support/fake_data_host.h"
#include "support/fake_game_server.h"

namespace tamblor {
namespace {

using testing::FakeAnswer;

TEST(SplitLines, PiecesBetweenLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {}}, {"a", {"a"}}, {"a\n", {"a"}}, {"a\n\nb", {"a", "", "b"}}, {"\n", {""}}, {"a\r\nb\r\n", {"a\r", "b\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitLines(c.text), c.expected) << c.text;
}

TEST(DataTableRows, HeaderCommentsAndEmptyLinesAreDropped) {
  struct Case {
    std::string text;
    std::vector<DataTableRow> expected;
  };
  const std::vector<Case> cases = {
      // the case of the schedule's description: a comment, an empty line, one row of two fields
      {"1\n# comment\n\na\tb\n", {{"a", "b"}}},
      // the first line is dropped whatever it holds
      {"x\ty\n", {}},
      {"", {}},
      // empty fields in the middle and at the end
      {"h\na\t\tb\nc\t\n", {{"a", "", "b"}, {"c", ""}}},
      // a line of one blank is not empty; "#" counts only as the first character
      {"h\n \n a#\n#x\n", {{" "}, {" a#"}}},
      // no line feed at the end; a carriage return stays in the last field
      {"h\r\nk\tv\r\nz", {{"k", "v\r"}, {"z"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(dataTableRows(cases[i].text), cases[i].expected) << i;
}

// A download double: answers from a table of addresses, fails for the rest.
struct TableDownload {
  std::map<std::string, std::string> texts;
  std::vector<std::string>* asked;
  std::string operator()(const std::string& address) const {
    asked->push_back(address);
    auto found = texts.find(address);
    if (found == texts.end()) throw UserError("cannot reach " + address);
    return found->second;
  }
};

TEST(LoadDataFile, MirrorFirstThenPublisher) {
  testing::ConsoleCapture console;
  std::vector<std::string> asked;
  TableDownload download{{{"http://m/f", "mirror text"}, {"http://p/f", "publisher text"}}, &asked};
  EXPECT_EQ(load_data_file(download, "http://p/f", "http://m/f"), "mirror text");
  EXPECT_EQ(asked, (std::vector<std::string>{"http://m/f"}));
  EXPECT_TRUE(console.lines().empty());

  asked.clear();
  download.texts.erase("http://m/f");
  EXPECT_EQ(load_data_file(download, "http://p/f", "http://m/f"), "publisher text");
  EXPECT_EQ(asked, (std::vector<std::string>{"http://m/f", "http://p/f"}));
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"load_data_file exception: user error (cannot reach http://m/f)"}));

  download.texts.clear();
  EXPECT_THROW(load_data_file(download, "http://p/f", "http://m/f"), UserError);
}

TEST(DataSource, EachFileFromItsAddresses) {
  testing::ConsoleCapture console;
  std::vector<std::string> asked;
  DataHosts hosts{"http://r/", "http://t/", "http://u/", "http://b/"};
  DataSource source(hosts, TableDownload{{{"http://t/src/data/fullness.txt", "f"}}, &asked});
  EXPECT_EQ(source.loadFile("fullness.txt"), "f");
  EXPECT_EQ(asked, (std::vector<std::string>{"http://r/tamblor/files/data-mirror/fullness.txt",
                                             "http://t/src/data/fullness.txt"}));
  EXPECT_THROW(source.loadFile("other.txt"), UserError);
}

TEST(DownloadText, BareVersionAsUserAgentNoCookieAndTheBodyOfAnyStatus) {
  testing::FakeGameServer server;
  server.route("/data.txt", FakeAnswer::ok("the text"));
  server.route("/gone.txt", FakeAnswer::status(404, "Not Found", "error page"));
  EXPECT_EQ(downloadText(server.baseAddress() + "data.txt"), "the text");
  EXPECT_EQ(downloadText(server.baseAddress() + "gone.txt"), "error page");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/data.txt");
  EXPECT_EQ(requests[0].header("User-Agent"), versionString);
  EXPECT_FALSE(requests[0].header("Cookie"));
  // each download has a connection of its own
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST(DownloadText, FailuresThrow) {
  testing::ConsoleCapture console;
  testing::FakeGameServer server;
  server.route("/cut.txt", FakeAnswer::closeWithout());
  EXPECT_ANY_THROW(downloadText(server.baseAddress() + "cut.txt"));
  EXPECT_ANY_THROW(downloadText("not an address"));
  server.refuseConnections(true);
  EXPECT_ANY_THROW(downloadText(server.baseAddress() + "cut.txt"));
}

TEST(FetchDataTable, RowParserResultsInFileOrder) {
  testing::ConsoleCapture console;
  testing::FakeDataHost host;
  host.serveFile("fullness.txt", "header\n1\tone\nx\tno\n2\ttwo\n");
  DataSource source({host.releaseSite(), host.toolRepository(), host.userscriptHost(), host.botHost()}, downloadText);
  std::function<std::optional<std::string>(const DataTableRow&)> numbered =
      [](const DataTableRow& row) -> std::optional<std::string> {
    if (!maybeRead<int>(row.at(0))) return std::nullopt;
    return row.at(1);
  };
  EXPECT_EQ(fetchDataTable(source, "fullness.txt", numbered), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(host.mirrorDownloads(), (std::vector<std::string>{"fullness.txt"}));
  EXPECT_TRUE(host.publisherDownloads().empty());
}

}  // namespace
}  // namespace tamblor
