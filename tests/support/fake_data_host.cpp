/*
 * Runs two fake servers that offer the same small source files, one laid out as a single mirror
 * directory and one as the separate trees of the publishers. The constructor registers every
 * sample text on both servers, and a test can then replace the answer for one file on one of them.
 * The path functions turn file names into request paths when answers are registered, and the
 * download lists compare recorded requests with the same paths to get the names back. The
 * addresses handed out for the environment end in the prefixes that the publisher paths start
 * with, so the two have to change together.
 */
#include "support/fake_data_host.h"

namespace tamblor::testing {
namespace {

// Has to name the same files as sampleDataSources(): a file served but not listed here would be
// left out of the download lists.
const std::vector<std::string>& sourceFileNames() {
  static const std::vector<std::string> names = {
      "itemdescs.txt", "fullness.txt",  "spleenhit.txt", "concoctions.txt",
      "Quormace.java", "68727.user.js", "67792.user.js", "faxbot.xml",
  };
  return names;
}

const std::string kMirrorPrefix = "/tamblor/files/data-mirror/";

// The source file name of a request path on either server, or "".
std::string fileNameOf(const std::string& path) {
  // Compares whole paths instead of cutting off the last part, so a known name in another
  // directory does not count: "/repository/src/data/fullness.txt" gives "fullness.txt",
  // "/data/fullness.txt" gives "".
  for (const std::string& name : sourceFileNames()) {
    if (path == FakeDataHost::mirrorPath(name) || path == FakeDataHost::publisherPath(name)) return name;
  }
  return "";
}

// Works from requests, not answers: a file counts even if its answer was an error, and one asked
// for twice appears twice.
std::vector<std::string> downloadsOf(const FakeGameServer& server) {
  std::vector<std::string> names;
  for (const RecordedRequest& request : server.requests()) {
    std::string name = fileNameOf(request.path());
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace

const std::map<std::string, std::string>& sampleDataSources() {
  static const std::map<std::string, std::string> sources = {
      {"itemdescs.txt",
       "2\n"
       "# id\tdescid\tplural\tname\n"
       "1\t101\tblueprints\tOrcish Frat House blueprints\n"
       "\n"
       "2\t102\t\u00C9clairs\t\u00C9CLAIR\n"
       "3\t103\tx\tQuote \"q\" and back\\slash\n"},
      {"fullness.txt", "1\n\u00E9clair\t2\textra\n"},
      {"spleenhit.txt", "1\n\u00E9clair\t3\n"},
      {"concoctions.txt",
       "1\n"
       "gin and tonic\tMIX\tgin\ttonic\n"
       "vodka\tMSTILL\tpotato\n"},
      {"Quormace.java",
       "class Quormace {\n"
       "  { \"All The Rave\", SEMIRARE },\n"
       "  { \"Lunchboxing\", SEMIRARE },\n"
       "  { \"Not one\", COMMON },\n"
       "}\n"},
      {"68727.user.js",
       "// choice spoilers\n"
       "var advOptions = {\n"
       "  12:[\"Get a thing\",\"Leave\"],\n"
       "  13:[\"Only\"],\n"
       "};\n"},
      {"67792.user.js",
       "var worthless = ({25:1,\n"
       "26:1\n"
       "});\n"
       "var groupList = ({30:[0],\n"
       "31:[1,2]\n"
       "});\n"
       "var groupNames = [\"Worthless\", \"Twinkly\"];\n"},
      {"faxbot.xml",
       "<?xml version=\"1.0\"?>\n"
       "<faxbot>\n"
       "<monsterlist>\n"
       "<monsterdata>\n"
       "<name>Blooper</name>\n"
       "<actual_name>blooper</actual_name>\n"
       "<command>blooper</command>\n"
       "<category>Sea &amp; sky</category>\n"
       "</monsterdata>\n"
       "</monsterlist>\n"
       "</faxbot>\n"},
  };
  return sources;
}

FakeDataHost::FakeDataHost() {
  for (const auto& [name, text] : sampleDataSources()) serveFile(name, text);
}

std::string FakeDataHost::mirrorPath(const std::string& fileName) { return kMirrorPrefix + fileName; }

// Any name not tested for here, known or not, falls through to the data directory.
std::string FakeDataHost::publisherPath(const std::string& fileName) {
  if (fileName == "Quormace.java") return "/repository/src/" + fileName;
  if (fileName == "68727.user.js" || fileName == "67792.user.js") return "/userscripts/scripts/source/" + fileName;
  if (fileName == "faxbot.xml") return "/bot/faxbot/" + fileName;
  return "/repository/src/data/" + fileName;
}

// Overwrites both routes, so it also undoes an earlier answerMirror() or answerPublisher() for the
// file.
void FakeDataHost::serveFile(const std::string& fileName, const std::string& text) {
  answerMirror(fileName, FakeAnswer::ok(text));
  answerPublisher(fileName, FakeAnswer::ok(text));
}

void FakeDataHost::answerMirror(const std::string& fileName, FakeAnswer answer) {
  mirror_.route(mirrorPath(fileName), std::move(answer));
}

void FakeDataHost::answerPublisher(const std::string& fileName, FakeAnswer answer) {
  publisher_.route(publisherPath(fileName), std::move(answer));
}

std::map<std::string, std::optional<std::string>> FakeDataHost::environment() const {
  return {
      {"TAMBLOR_RELEASE_SITE", releaseSite()},
      {"TAMBLOR_TOOL_REPOSITORY", toolRepository()},
      {"TAMBLOR_USERSCRIPT_HOST", userscriptHost()},
      {"TAMBLOR_BOT_HOST", botHost()},
  };
}

std::string FakeDataHost::releaseSite() const { return mirror_.baseAddress(); }
// baseAddress() already ends in a slash, so the suffix starts without one.
std::string FakeDataHost::toolRepository() const { return publisher_.baseAddress() + "repository/"; }
std::string FakeDataHost::userscriptHost() const { return publisher_.baseAddress() + "userscripts/"; }
std::string FakeDataHost::botHost() const { return publisher_.baseAddress() + "bot/"; }

std::vector<std::string> FakeDataHost::mirrorDownloads() const { return downloadsOf(mirror_); }
std::vector<std::string> FakeDataHost::publisherDownloads() const { return downloadsOf(publisher_); }

}  // namespace tamblor::testing
