#include "foundation/records.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/errors.h"

namespace tamblor {
namespace {

TEST(ConnectionException, DisplayTexts) {
  EXPECT_STREQ(NotLoggedInException().what(), "Not logged in");
  EXPECT_STREQ(ApiPageException("oops").what(), "Error loading API, page returned: oops");
  UrlMismatchException mismatch("/main.php", mkUri("http://u:pw@host/login.php"));
  EXPECT_STREQ(mismatch.what(), "Error loading URL: /main.php, received: http://u:...@host/login.php");
}

TEST(ConnectionException, CaughtApartFromOtherErrors) {
  bool caught = false;
  try {
    throw NotLoggedInException();
  } catch (const ConnectionException&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  EXPECT_THROW(
      {
        try {
          throw UserError("x");
        } catch (const ConnectionException&) {
        }
      },
      UserError);
}

TEST(RefType, LogOnlyContextRefusesOtherFields) {
  RefType ref = RefType::logOnly(std::make_shared<LogChannel>());
  EXPECT_TRUE(ref.logChannel);
  EXPECT_THROW(ref.connection(), UserError);
  EXPECT_THROW(ref.stateHolder(), UserError);
  EXPECT_THROW(ref.sessionData(), UserError);
}

TEST(SessionData, StartsWithEmptyStartGeneration) {
  SessionDataType data = makeSessionData(nullptr, nullptr);
  StatusGeneration generation = data.apiStatusCache->get();
  EXPECT_EQ(generation.label, "start");
  EXPECT_FALSE(generation.slot->status.has_value());
  EXPECT_FALSE(data.lastRetrievalTime->get().has_value());
}

TEST(StateHolder, SnapshotSurvivesReplacement) {
  StateHolder holder;
  EXPECT_FALSE(holder.hasState());
  StateSets sets;
  sets.character["a"] = "1";
  holder.set(sets);
  auto before = holder.snapshot();
  sets.character["a"] = "2";
  holder.set(sets);
  EXPECT_EQ(before->character.at("a"), "1");
  EXPECT_EQ(holder.snapshot()->character.at("a"), "2");
}

TEST(ReplySlot, FirstFillWins) {
  ReplySlot<int> slot;
  EXPECT_TRUE(slot.set(1));
  EXPECT_FALSE(slot.fail(std::make_exception_ptr(UserError("late"))));
  EXPECT_EQ(slot.get(), 1);
}

// take hands the answer itself to its one reader, filled from another
// thread: the text is the one that was set, not a copy of it; a failure is
// rethrown; a second read finds nothing to give and says so.
TEST(ReplySlot, TakeMovesTheAnswerOutOnce) {
  ReplySlot<std::string> slot;
  std::string page(1 << 20, 'x');
  const char* const bytes = page.data();
  std::thread writer([&] { slot.set(std::move(page)); });
  const std::string taken = slot.take();
  writer.join();
  EXPECT_EQ(taken.data(), bytes);
  EXPECT_EQ(taken.size(), 1u << 20);
  EXPECT_THROW(slot.take(), std::logic_error);
  EXPECT_THROW(slot.get(), std::logic_error);

  ReplySlot<std::string> failed;
  failed.fail(std::make_exception_ptr(UserError("no answer")));
  EXPECT_THROW(failed.take(), UserError);
  EXPECT_THROW(failed.take(), UserError);  // a failure stays
}

TEST(Uri, ParsesAndRecomposesExactly) {
  struct Case {
    const char* text;
    bool absolute;
    const char* path;
  };
  for (const Case& c : {Case{"http://host:8080/a.php?x=1#f", true, "/a.php"}, Case{"/charpane.php", false, "/charpane.php"},
                        Case{"main.php?a=%5B1%5D", false, "main.php"}, Case{"", false, ""}}) {
    Uri uri = mkUri(c.text);
    EXPECT_EQ(uri.toString(), c.text);
    EXPECT_EQ(uri.isAbsolute(), c.absolute) << c.text;
    EXPECT_EQ(uri.path, c.path) << c.text;
  }
  EXPECT_THROW(mkUri("http://a b/"), UserError);
  EXPECT_THROW(mkUri("a[1]"), UserError);
}

TEST(Uri, ResolvesRelativeReferences) {
  Uri base = mkUri("http://www.example.com/game/main.php?x=1");
  EXPECT_EQ(resolveUri(base, mkUri("/login.php")).toString(), "http://www.example.com/login.php");
  EXPECT_EQ(resolveUri(base, mkUri("inv.php?w=2")).toString(), "http://www.example.com/game/inv.php?w=2");
  EXPECT_EQ(resolveUri(base, mkUri("http://other/x")).toString(), "http://other/x");
}

TEST(Uri, APathAloneThatBeginsWithTwoSlashesKeepsTheBasesHost) {
  Uri base = mkUri("http://game.example:8080/");
  Uri pathAlone;
  pathAlone.path = "//127.0.0.1:9/echo.php";
  pathAlone.query = "a=1";
  Uri resolved = resolveUri(base, pathAlone);
  EXPECT_EQ(resolved.authority->host, "game.example");
  EXPECT_EQ(resolved.path, "//127.0.0.1:9/echo.php");
  EXPECT_EQ(resolved.toString(), "http://game.example:8080//127.0.0.1:9/echo.php?a=1");
  // Written as text, the same characters are a network-path reference.
  EXPECT_EQ(resolveUri(base, mkUri("//127.0.0.1:9/echo.php")).authority->host, "127.0.0.1");
}

}  // namespace
}  // namespace tamblor
