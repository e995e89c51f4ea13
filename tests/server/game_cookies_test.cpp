// The game's cookie names: which cookies of the browser go upstream, and the
// names learnt from the Set-Cookie headers passed to the browser, kept in a
// file across restarts.
#include "server/game_cookies.h"

#include <gtest/gtest.h>

#include <string>

#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::TempDir;

// Puts an unrelated header first, so learnFrom() has to pick out the Set-Cookie headers. Each
// value becomes a header of its own, as a server sends them.
Headers setCookies(std::initializer_list<std::string> values) {
  Headers headers{{HeaderName("Content-Type"), "text/html"}};
  for (const auto& value : values) headers.push_back({HeaderName("Set-Cookie"), value});
  return headers;
}

// In header, nullopt means the browser sent no Cookie header. In forwarded, it means none goes
// upstream, which differs from sending an empty one.
struct ForwardCase {
  std::optional<std::string> header;
  std::optional<std::string> forwarded;
};

class Forwarded : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(Forwarded, KeepsOnlyTheGamesPairsInTheirOrder) {
  GameCookieNames names;
  names.learnFrom(setCookies({"gamepref=1; path=/"}));
  EXPECT_EQ(names.forwarded(GetParam().header), GetParam().forwarded) << GetParam().header.value_or("(none)");
}

// Names are compared whole and with case, and end at the first "=": "tracker=PHPSESSID=abc" is a
// cookie called tracker, while "PHPSESSID=a=b" keeps the value "a=b". Empty pieces and pieces
// without "=" are dropped, and the kept pairs are trimmed and joined with "; ".
INSTANTIATE_TEST_SUITE_P(
    Cases, Forwarded,
    ::testing::Values(ForwardCase{std::nullopt, std::nullopt}, ForwardCase{"", std::nullopt},
                      ForwardCase{"PHPSESSID=abc", "PHPSESSID=abc"},
                      ForwardCase{"a=1; PHPSESSID=abc;b=2", "PHPSESSID=abc"},
                      ForwardCase{"gamepref=1;  PHPSESSID=abc ; x=y", "gamepref=1; PHPSESSID=abc"},
                      ForwardCase{"phpsessid=abc; XPHPSESSID=abc", std::nullopt},
                      ForwardCase{"PHPSESSID", std::nullopt}, ForwardCase{"tracker=PHPSESSID=abc", std::nullopt},
                      ForwardCase{";;PHPSESSID=a=b;;", "PHPSESSID=a=b"}));

TEST(GameCookieNames, LearntNamesSurviveARestart) {
  TempDir directory;
  const std::string path = directory.file("game-cookie-names.txt");
  {
    GameCookieNames names(path, directory.path());
    names.learnFrom(setCookies({"gamepref=dark; path=/", "PHPSESSID=abc", "tz=+2"}));
  }
  // The first object is already destroyed here, so whatever this one knows beyond PHPSESSID came
  // from the file.
  GameCookieNames restarted(path, directory.path());
  EXPECT_TRUE(restarted.isGameCookie("gamepref"));
  EXPECT_TRUE(restarted.isGameCookie("tz"));
  EXPECT_TRUE(restarted.isGameCookie("PHPSESSID"));
  EXPECT_FALSE(restarted.isGameCookie("other"));
  // The "path" attribute is missing from the file, so only the pair before the first ";" of a
  // Set-Cookie value counts as a cookie.
  EXPECT_EQ(restarted.forwarded("other=1; tz=+2; PHPSESSID=abc"), "tz=+2; PHPSESSID=abc");
  // "PHPSESSID" is always the game's and never stored.
  EXPECT_EQ(testing::readFileText(path), "[\"gamepref\",\"tz\"]\n");
}

TEST(GameCookieNames, NamesThatAreNoTokensAndNamesPastTheBoundAreNotLearnt) {
  TempDir directory;
  GameCookieNames names(directory.file("names.txt"), directory.path());
  // In "semi;colon=1" the part before the ";" is just "semi", which has no "=". The other values
  // fail on a space, on length, on an empty name and on a missing "=".
  names.learnFrom(setCookies({"bad name=1", "semi;colon=1", std::string(300, 'n') + "=1", "=nameless", "nothing"}));
  // The file is not created until there is a name to store.
  EXPECT_FALSE(std::filesystem::exists(directory.file("names.txt")));
  for (std::size_t i = 0; i < kMaxGameCookieNames + 10; ++i) {
    names.learnFrom(setCookies({"c" + std::to_string(i) + "=1"}));
  }
  EXPECT_TRUE(names.isGameCookie("c0"));
  EXPECT_TRUE(names.isGameCookie("c" + std::to_string(kMaxGameCookieNames - 1)));
  // The names c0 to c(kMaxGameCookieNames - 1) fill the list exactly. Later ones are turned away
  // and do not push out earlier ones.
  EXPECT_FALSE(names.isGameCookie("c" + std::to_string(kMaxGameCookieNames)));
}

TEST(GameCookieNames, UnreadableFileStartsEmptyAndIsReplacedByTheNextName) {
  TempDir directory;
  const std::string path = directory.file("names.txt");
  testing::writeFileText(path, "not a list\n");
  // The capture must exist before the names object, whose constructor reads the file and prints
  // the message.
  ConsoleCapture console;
  GameCookieNames names(path, directory.path());
  EXPECT_EQ(console.lines(), std::vector<std::string>{"game cookie names: unreadable file " + path});
  EXPECT_EQ(names.forwarded("a=1; PHPSESSID=x"), "PHPSESSID=x");
  names.learnFrom(setCookies({"a=2"}));
  EXPECT_EQ(testing::readFileText(path), "[\"a\"]\n");
}

}  // namespace
}  // namespace tamblor
