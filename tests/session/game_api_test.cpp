/*
 * Checks the JSON interface to the game: the request paths, the loaders that accept or refuse an
 * answer, and the readers of status fields and inventory counts. The loader tests serve canned
 * pages through StubContext and often capture the console, since a refused answer is both printed
 * and thrown as ApiPageException. The reader tests start from a status text, given directly or
 * through the stub's statusText, and expect UserError when a value is missing or has the wrong
 * form.
 */
#include "session/game_api.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/util.h"
#include "stub_context.h"
#include "support/console_capture.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::StubContext;

TEST(GameApi, PathsCarryTheClientIdentification) {
  EXPECT_EQ(apiStatusPath(), "/api.php?what=status,inventory&for=tamblor+" + versionNumber + "+by+Talvenn&format=json");
  EXPECT_EQ(apiItemPath(25), "/api.php?what=item&for=tamblor+" + versionNumber + "+by+Talvenn&format=json&id=25");
  // Only the last six characters are compared, the length of the expected ending, so this checks
  // the sign of a negative id and its place at the end.
  EXPECT_EQ(apiItemPath(-3).substr(apiItemPath(-3).size() - 6), "&id=-3");
}

TEST(GameApi, StatusLoaderAcceptsOnlyAnObject) {
  struct Case {
    std::string answer;
    bool accepted;
  };
  // White space around the object is fine, but a second value after it is not. Valid JSON of
  // another kind, such as an array or a number, is refused just like an HTML page.
  for (const auto& c : std::vector<Case>{{R"({"status":{"name":"Hero"}})", true},
                                         {" {} \n", true},
                                         {"[1,2]", false},
                                         {"12", false},
                                         {R"("text")", false},
                                         {"<html>maintenance</html>", false},
                                         {"{} {}", false},
                                         {"", false}}) {
    // Console and stub are made anew for each case, because the checks below compare the whole
    // captured text and expect exactly one fetch.
    ConsoleCapture console;
    StubContext stub;
    stub.page("/api.php", c.answer);
    if (c.accepted) {
      EXPECT_EQ(loadApiStatus(stub.ref), c.answer) << "the text itself comes back";
      EXPECT_TRUE(console.lines().empty());
    } else {
      try {
        loadApiStatus(stub.ref);
        // ADD_FAILURE records the failure and goes on, so the console and fetch checks and the
        // remaining cases still run.
        ADD_FAILURE() << c.answer;
      } catch (const ApiPageException& error) {
        EXPECT_EQ(error.apiPageText(), c.answer);
        EXPECT_EQ(std::string(error.what()), "Error loading API, page returned: " + c.answer);
      }
      EXPECT_EQ(console.text(), "API status,inventory returned:\n  ===\n\n" + c.answer + "\n\n  ===\n\n\n");
    }
    ASSERT_EQ(stub.fetches.size(), 1u);
    EXPECT_EQ(stub.fetches[0].operation, "direct");
    EXPECT_EQ(stub.fetches[0].address, mkUri(apiStatusPath()));
  }
}

TEST(GameApi, AnAnswerThatDoesNotDecodeIsShownWithoutTheFormHash) {
  // The text breaks off inside the inventory and cannot be parsed, so hiding the pwd value cannot
  // depend on a decoded document. The rest of the answer must stay readable in the message.
  const std::string cut = R"({"status":{"name":"Bob"},"pwd":"0f3e9a8b7c","inventory":{"1":)";
  ConsoleCapture console;
  StubContext stub;
  stub.page("/api.php", cut);
  try {
    loadApiStatus(stub.ref);
    ADD_FAILURE() << "a cut answer was accepted";
  } catch (const ApiPageException& error) {
    EXPECT_EQ(std::string(error.what()),
              R"(Error loading API, page returned: {"status":{"name":"Bob"},"pwd":"...","inventory":{"1":)");
  }
  stub.page("/api.php", R"({"pwd":"0f3e9a8b7c")");
  EXPECT_THROW(loadApiItem(stub.ref, 1), ApiPageException);
  // The console holds both refused answers by now, so this one search covers the status loader and
  // the item loader.
  EXPECT_EQ(console.text().find("0f3e9a8b7c"), std::string::npos) << console.text();
  EXPECT_NE(console.text().find(R"("pwd":"...")"), std::string::npos) << console.text();
}

TEST(GameApi, ItemLoaderAcceptsObjectOrArray) {
  ConsoleCapture console;
  StubContext stub;
  stub.page("/api.php", "[1,{\"a\":2}]");
  rapidjson::Document item = loadApiItem(stub.ref, 25);
  ASSERT_TRUE(item.IsArray());
  EXPECT_EQ(item.Size(), 2u);
  EXPECT_EQ(stub.fetches[0].address.query->substr(stub.fetches[0].address.query->size() - 6), "&id=25");

  // A bare string is valid JSON, yet it is neither object nor array. The console comparison below
  // also proves that the accepted array before it printed nothing.
  stub.page("/api.php", "\"just text\"");
  EXPECT_THROW(loadApiItem(stub.ref, 1), ApiPageException);
  EXPECT_EQ(console.text(), "API item returned:\n  ===\n\n\"just text\"\n\n  ===\n\n\n");
}

TEST(GameApi, NestingDeeperThanAnyGameAnswerIsRefused) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: 256 open brackets pass and 257 do not.
  EXPECT_TRUE(decodeJsonTop(nested(256), true));
  EXPECT_FALSE(decodeJsonTop(nested(257), true));
  // Brackets inside strings (escaped quotes included) open no level.
  const std::string inText = "{\"a\":\"\\\"" + std::string(1000, '[') + "\"}";
  // The string holds 1000 brackets, far past the limit, and begins with an escaped quote. Taking
  // that quote for the end of the string would count the brackets as levels and refuse a flat
  // object.
  EXPECT_TRUE(decodeJsonTop(inText, false)) << inText;
  // An answer nested millions deep once overflowed the parser's stack.
  ConsoleCapture console;
  StubContext stub;
  // The deep part sits inside an object, so a look at the first character alone would not refuse
  // it.
  const std::string deep = "{\"status\":" + nested(4'000'000) + "}";
  stub.page("/api.php", deep);
  EXPECT_THROW(loadApiStatus(stub.ref), ApiPageException);
  stub.page("/api.php", nested(4'000'000));
  EXPECT_THROW(loadApiItem(stub.ref, 1), ApiPageException);
}

TEST(GameApi, LoaderPassesThePageCheckOn) {
  StubContext stub;
  // The body is an object the loader would otherwise accept, so it is the login address of the
  // answer that causes the exception.
  stub.page("/api.php", testing::CannedPage{"{}", "http://game.test/login.php"});
  EXPECT_THROW(loadApiStatus(stub.ref), NotLoggedInException);
}

// Both arguments are pasted in as raw JSON, so a caller chooses the type: 12 makes a number, while
// 12 with its own quotes makes a text.
std::string statusWith(const std::string& ascensions, const std::string& rollover = "40") {
  return R"({"status":{"name":"Hero","ascensions":)" + ascensions + R"(,"rollover":)" + rollover +
         R"(},"inventory":{}})";
}

TEST(GameApi, CharInfoReadsNumbersAndIntegerTexts) {
  struct Case {
    std::string ascensions;
    std::optional<std::int64_t> ascension;
  };
  // Fractions are rounded to the nearest whole number, halves to the even one, before one is
  // added: 12.5 becomes 12 and gives 13, 13.5 becomes 14 and gives 15. Texts get no such leniency
  // and must be a plain integer, without a fraction or trailing blank. The number 1e300 fails
  // because it does not fit 64 bits.
  for (const auto& c : std::vector<Case>{{"12", 13},
                                         {R"("12")", 13},
                                         {"12.0", 13},
                                         {"12.5", 13},
                                         {"13.5", 15},
                                         {"11.6", 13},
                                         {"0", 1},
                                         {R"("12.5")", std::nullopt},
                                         {R"("12 ")", std::nullopt},
                                         {R"("")", std::nullopt},
                                         {"null", std::nullopt},
                                         {"[12]", std::nullopt},
                                         {"1e300", std::nullopt}}) {
    ApiCharInfo info(statusWith(c.ascensions));
    EXPECT_EQ(info.name(), "Hero");
    EXPECT_EQ(info.rollover(), 40) << "other fields still read";
    if (c.ascension) {
      EXPECT_EQ(info.ascension(), *c.ascension) << c.ascensions;
    } else {
      EXPECT_THROW((void)info.ascension(), UserError) << c.ascensions;
    }
  }
  EXPECT_EQ(ApiCharInfo(statusWith("1", R"("7")")).rollover(), 7);
}

TEST(GameApi, CharInfoFieldFailures) {
  EXPECT_THROW((void)ApiCharInfo(R"({"status":{"name":5}})").name(), UserError);
  EXPECT_THROW((void)ApiCharInfo(R"({"status":[1]})").name(), UserError);
  EXPECT_THROW((void)ApiCharInfo(R"({"other":1})").rollover(), UserError);
  EXPECT_THROW((void)ApiCharInfo("[]").name(), UserError);
  // Here the object is built outside the throwing check, which shows that a missing rollover does
  // not disturb construction or the name.
  ApiCharInfo partial(R"({"status":{"name":"Hero"}})");
  EXPECT_EQ(partial.name(), "Hero");
  EXPECT_THROW((void)partial.rollover(), UserError);
}

TEST(GameApi, CharInfoUsesTheContextStatus) {
  StubContext stub;
  stub.statusText = statusWith("3");
  ApiCharInfo info = apiCharInfo(stub.ref);
  EXPECT_EQ(info.ascension(), 4);
  // Building the reader and taking a field from it cost one read of the context status together,
  // and no fetch.
  EXPECT_EQ(stub.statusReads, 1);
  EXPECT_TRUE(stub.fetches.empty());
}

TEST(GameApi, InventoryCountsInMemberOrder) {
  StubContext stub;
  stub.statusText = R"({"status":{},"inventory":{"1":5,"10":"7","3":2}})";
  // The pairs keep the order of the text, 1, 10, 3, rather than numeric order, and the count
  // written as text arrives as the number 7.
  EXPECT_EQ(apiInventoryCounts(stub.ref),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 5}, {10, 7}, {3, 2}}));
  stub.statusText = R"({"status":{},"inventory":{}})";
  EXPECT_TRUE(apiInventoryCounts(stub.ref).empty());
}

TEST(GameApi, BadInventoryMemberFailsAfterTheEarlierPairs) {
  StubContext stub;
  for (const std::string bad : {R"("x":1)", R"("4":"many")", R"("4":true)", R"("4.5":1)"}) {
    // The bad member stands between two good ones. The callback has already received 1 with 5 when
    // the error comes, and the pair for 2 is never delivered.
    stub.statusText = R"({"status":{},"inventory":{"1":5,)" + bad + R"(,"2":1}})";
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    EXPECT_THROW(forEachApiInventoryCount(stub.ref, [&](std::int64_t item, std::int64_t count) {
                   seen.emplace_back(item, count);
                 }),
                 UserError)
        << bad;
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 5}})) << bad;
    // The collecting form throws as well, so its caller gets no partial list.
    EXPECT_THROW(apiInventoryCounts(stub.ref), UserError) << bad;
  }
}

TEST(GameApi, StatusAndInventoryMembers) {
  StubContext stub;
  // An array as inventory is handed over as it is, and level stays a text, so these two accessors
  // leave the conversion of values to their callers.
  stub.statusText = R"({"status":{"name":"Hero","level":"3"},"inventory":[1]})";
  rapidjson::Document status = apiStatus(stub.ref);
  ASSERT_TRUE(status.IsObject());
  EXPECT_STREQ(status["level"].GetString(), "3");
  EXPECT_TRUE(apiInventory(stub.ref).IsArray());
  stub.statusText = R"({"status":{}})";
  EXPECT_THROW(apiInventory(stub.ref), UserError);
  stub.statusText = "not json";
  EXPECT_THROW(apiStatus(stub.ref), UserError);
}

}  // namespace
}  // namespace tamblor
