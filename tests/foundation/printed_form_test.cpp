#include "foundation/printed_form.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tamblor {
namespace {

using namespace std::chrono;
using TextMap = std::map<std::string, std::string>;

UtcTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, long long nanos = 0) {
  return time_point_cast<UtcTime::duration>(sys_days{year{y} / m / d} + hours(hh) + minutes(mm) + seconds(ss) +
                                             nanoseconds(nanos));
}

// ---------------------------------------------------------------- writer

TEST(PrintedForm, QuotedTextEscapes) {
  struct Case {
    std::string text;
    std::string form;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text ~!", R"("plain text ~!")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\0\1\2\3\4\5\6", 7), R"("\NUL\SOH\STX\ETX\EOT\ENQ\ACK")"},
      {"\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
       R"("\SO\SI\DLE\DC1\DC2\DC3\DC4\NAK\SYN\ETB\CAN\EM\SUB\ESC\FS\GS\RS\US")"},
      {"\x7f", R"("\DEL")"},
      {"\xe9", R"("\233")"},
      {"\xe9" "1", R"("\233\&1")"},   // a digit after a decimal escape
      {"\xe9x", R"("\233x")"},
      {"\x0eH", R"("\SO\&H")"},       // "\SOH" would be another character
      {"\x0eI", R"("\SOI")"},
      {"\x01H", R"("\SOHH")"},
      {"\x80\xff", R"("\128\255")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed(c.text), c.form) << c.form;
    EXPECT_EQ(maybeRead<std::string>(c.form), c.text) << c.form;
    // The same inside long plain runs, at every place within a block of
    // sixteen bytes and across the end of one.
    const std::string inner = c.form.substr(1, c.form.size() - 2);
    for (std::size_t before = 0; before <= 34; ++before) {
      const std::string after(34 - before, 'y');
      EXPECT_EQ(printed(std::string(before, 'x') + c.text + after),
                "\"" + std::string(before, 'x') + inner + after + "\"")
          << c.form << " after " << before << " plain bytes";
    }
  }
}

TEST(PrintedForm, RandomTextsReadBackAsThemselves) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 80, ' ');
    // Mostly plain bytes, as in a page, with some of every other kind.
    for (char& c : text) c = static_cast<char>(random() % 4 == 0 ? random() % 256 : ' ' + random() % 95);
    ASSERT_EQ(maybeRead<std::string>(printed(text)), text) << printed(text);
  }
}

TEST(PrintedForm, TextPrintedTwiceIsEscapedTwice) {
  std::string once = printed(std::string("a\"\xe9"));
  EXPECT_EQ(once, R"("a\"\233")");
  EXPECT_EQ(printed(once), R"("\"a\\\"\\233\"")");
  EXPECT_EQ(maybeRead<std::string>(printed(once)), once);
}

TEST(PrintedForm, Integers) {
  EXPECT_EQ(printed(5), "5");
  EXPECT_EQ(printed(-5), "-5");
  EXPECT_EQ(printed(std::int64_t{0}), "0");
  EXPECT_EQ(printed(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(printed(BigInt(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  auto big = BigInt::fromDecimal("-1234567890123456789012345678901234567890");
  ASSERT_TRUE(big);
  EXPECT_EQ(printed(*big), "-1234567890123456789012345678901234567890");
  EXPECT_EQ(printed(*BigInt::fromDecimal("-000")), "0");
}

TEST(PrintedForm, Containers) {
  EXPECT_EQ(printed(std::vector<int>{}), "[]");
  EXPECT_EQ(printed(std::vector<int>{1, -2, 3}), "[1,-2,3]");
  EXPECT_EQ(printed(std::make_pair(std::string("x"), -1)), R"(("x",-1))");
  EXPECT_EQ(printed(std::make_tuple(1, true, std::string("b"))), R"((1,True,"b"))");
  EXPECT_EQ(printed(std::make_tuple(1, 2, 3, 4, 5)), "(1,2,3,4,5)");
  EXPECT_EQ(printed(TextMap{{"b", "2"}, {"a", "1"}}), R"(fromList [("a","1"),("b","2")])");
  EXPECT_EQ(printed(TextMap{}), "fromList []");
  EXPECT_EQ(printed(false), "False");
  EXPECT_EQ(printed("literal"), R"("literal")");
}

TEST(PrintedForm, OptionalParentheses) {
  EXPECT_EQ(printed(std::optional<int>()), "Nothing");
  EXPECT_EQ(printed(std::optional<int>(5)), "Just 5");
  EXPECT_EQ(printed(std::optional<int>(-5)), "Just (-5)");
  EXPECT_EQ(printed(std::optional<BigInt>(BigInt(-5))), "Just (-5)");
  EXPECT_EQ(printed(std::optional<std::string>("x")), R"(Just "x")");
  EXPECT_EQ(printed(std::optional<std::vector<int>>(std::vector<int>{1})), "Just [1]");
  EXPECT_EQ(printed(std::optional<std::pair<int, int>>({1, 2})), "Just (1,2)");
  EXPECT_EQ(printed(std::optional<std::optional<int>>(std::optional<int>(5))), "Just (Just 5)");
  EXPECT_EQ(printed(std::optional<std::optional<int>>(std::optional<int>())), "Just (Nothing)");
  EXPECT_EQ(printed(std::optional<TextMap>(TextMap{})), "Just (fromList [])");
  EXPECT_EQ(printed(std::optional<UtcTime>(utc(2024, 1, 2, 3, 4, 5))), "Just 2024-01-02 03:04:05 UTC");
  EXPECT_EQ(printed(std::optional<Uri>(mkUri("/a.php"))), "Just /a.php");
}

TEST(PrintedForm, Times) {
  EXPECT_EQ(printed(utc(2024, 1, 2, 3, 4, 5)), "2024-01-02 03:04:05 UTC");
  EXPECT_EQ(printed(utc(2024, 12, 31, 23, 59, 59, 500000000)), "2024-12-31 23:59:59.5 UTC");
  EXPECT_EQ(printed(utc(1999, 2, 3, 0, 0, 0, 123)), "1999-02-03 00:00:00.000000123 UTC");
  ZonedTime named{utc(2024, 1, 2, 23, 30, 0), 60, "CET"};
  EXPECT_EQ(printed(named), "2024-01-03 00:30:00 CET");
  ZonedTime east{utc(2024, 1, 2, 3, 0, 0), 90, ""};
  EXPECT_EQ(printed(east), "2024-01-02 04:30:00 +0130");
  ZonedTime west{utc(2024, 1, 2, 3, 0, 0), -300, ""};
  EXPECT_EQ(printed(west), "2024-01-01 22:00:00 -0500");
}

TEST(PrintedForm, TimesOfCalendarEdges) {
  struct Case {
    UtcTime time;
    std::string form;
  };
  const std::vector<Case> cases = {
      {utc(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29 23:59:59.999999999 UTC"},  // leap day
      {utc(2024, 2, 29, 23, 59, 59) + seconds(1), "2024-03-01 00:00:00 UTC"},
      {utc(2000, 2, 29, 12, 0, 0), "2000-02-29 12:00:00 UTC"},  // a leap year of 400
      {utc(2100, 2, 28, 23, 59, 59) + seconds(1), "2100-03-01 00:00:00 UTC"},  // no leap year of 100
      {utc(2023, 4, 30, 23, 59, 59) + seconds(1), "2023-05-01 00:00:00 UTC"},
      {utc(2023, 12, 31, 23, 59, 59) + seconds(1), "2024-01-01 00:00:00 UTC"},
      {utc(1970, 1, 1, 0, 0, 0), "1970-01-01 00:00:00 UTC"},
      {utc(1969, 12, 31, 23, 59, 59, 900000000), "1969-12-31 23:59:59.9 UTC"},  // before the epoch
      {utc(2024, 1, 2, 3, 4, 5, 120000000), "2024-01-02 03:04:05.12 UTC"},
      {utc(2024, 1, 2, 3, 4, 5, 100), "2024-01-02 03:04:05.0000001 UTC"},
      {utc(2024, 1, 2, 3, 4, 5, 1), "2024-01-02 03:04:05.000000001 UTC"},
      {utc(2024, 1, 2, 3, 4, 5, 10203000), "2024-01-02 03:04:05.010203 UTC"},
      {time_point_cast<UtcTime::duration>(sys_time<nanoseconds>::min()), "1677-09-21 00:12:43.145224192 UTC"},
      {time_point_cast<UtcTime::duration>(sys_time<nanoseconds>::max()), "2262-04-11 23:47:16.854775807 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.time), c.form);
}

// The printed form of a time as the C library's calendar gives it.
std::string calendarForm(UtcTime time) {
  auto nanos = time_point_cast<nanoseconds>(time);
  auto whole = floor<seconds>(nanos);
  std::time_t seconds = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string form = text;
  if (long long fraction = (nanos - whole).count(); fraction != 0) {
    std::snprintf(text, sizeof text, ".%09lld", fraction);
    form += text;
    form.erase(form.find_last_not_of('0') + 1);
  }
  return form + " UTC";
}

TEST(PrintedForm, TimesMatchTheCalendarInAnyOrder) {
  // Neighbouring instants share their second's text: runs within a second,
  // steps forward and back across seconds, days and years, and far jumps.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<long long> anywhere(-9200000000000000000LL, 9200000000000000000LL);
  std::uniform_int_distribution<long long> step(-3000000000LL, 3000000000LL);
  sys_time<nanoseconds> now = time_point_cast<nanoseconds>(utc(2024, 2, 29, 23, 59, 58));
  int mismatches = 0;
  for (int i = 0; i < 100000; ++i) {
    now = i % 1000 == 0 ? sys_time<nanoseconds>(nanoseconds(anywhere(random))) : now + nanoseconds(step(random));
    UtcTime time = time_point_cast<UtcTime::duration>(now);
    if (printed(time) != calendarForm(time) && ++mismatches <= 10) {
      ADD_FAILURE() << printed(time) << " is " << calendarForm(time);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PrintedForm, ZonedAndUniversalTimesOfOneSecondAlternate) {
  UtcTime instant = utc(2024, 1, 2, 23, 30, 0, 250000000);
  ZonedTime zoned{instant, 60, ""};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(printed(instant), "2024-01-02 23:30:00.25 UTC");
    EXPECT_EQ(printed(zoned), "2024-01-03 00:30:00.25 +0100");
  }
}

TEST(PrintedForm, ThreadsPrintingOtherSecondsDoNotMix) {
  // Each thread alternates between two instants of its own second.
  auto printMany = [](UtcTime time, std::string second) {
    return std::async(std::launch::async, [time, second] {
      const std::string whole = second + " UTC";
      const std::string later = second + ".000000001 UTC";
      int wrong = 0;
      for (int i = 0; i < 200000; ++i) {
        wrong += i % 2 == 0 ? printed(time) != whole : printed(time + nanoseconds(1)) != later;
      }
      return wrong;
    });
  };
  auto first = printMany(utc(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05");
  auto second = printMany(utc(1999, 12, 31, 23, 59, 59), "1999-12-31 23:59:59");
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
}

TEST(PrintedForm, UriMasksPassword) {
  EXPECT_EQ(printed(mkUri("http://user:secret@host:81/a.php?x=1")), "http://user:...@host:81/a.php?x=1");
  EXPECT_EQ(printed(std::vector<Uri>{mkUri("/a"), mkUri("b?c")}), "[/a,b?c]");
}

// ---------------------------------------------------------------- reader

TEST(ReadForm, IntegerTable) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {"5", 5},          {" 5", 5},      {"5 ", std::nullopt}, {"(5)", 5},          {" ( ( 5 ) )", 5},
      {"-5", -5},        {"- 5", -5},    {"(-5)", -5},         {"+5", std::nullopt}, {"", std::nullopt},
      {"007", 7},        {"-0", 0},      {"5x", std::nullopt}, {"5.0", std::nullopt}, {"(5", std::nullopt},
      {"--5", std::nullopt}, {"\t\n5", 5}, {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(maybeRead<std::int64_t>(c.text), c.value) << "[" << c.text << "]";
  EXPECT_EQ(maybeRead<int>("3000000000"), std::nullopt);
  EXPECT_EQ(maybeRead<unsigned>("-1"), std::nullopt);
}

TEST(ReadForm, UnboundedIntegers) {
  auto big = maybeRead<BigInt>("  -0001234567890123456789012345678901234567890");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->toString(), "-1234567890123456789012345678901234567890");
  EXPECT_EQ(big->toInt64(), std::nullopt);
  EXPECT_EQ(maybeRead<BigInt>("12")->toInt64(), 12);
  EXPECT_TRUE(*maybeRead<BigInt>("-3") < *maybeRead<BigInt>("2"));
  EXPECT_TRUE(*maybeRead<BigInt>("-30") < *maybeRead<BigInt>("-4"));
}

TEST(ReadForm, Optionals) {
  using OptInt = std::optional<int>;
  EXPECT_EQ(maybeRead<OptInt>("Nothing"), std::optional<OptInt>(OptInt()));
  EXPECT_EQ(maybeRead<OptInt>("Just 5"), OptInt(5));
  EXPECT_EQ(maybeRead<OptInt>(" Just  ( 5 )"), OptInt(5));
  EXPECT_EQ(maybeRead<OptInt>("Just(5)"), OptInt(5));
  EXPECT_EQ(maybeRead<OptInt>("(Just 5)"), OptInt(5));
  EXPECT_EQ(maybeRead<OptInt>("Just (-5)"), OptInt(-5));
  EXPECT_FALSE(maybeRead<OptInt>("Just -5").has_value());
  EXPECT_FALSE(maybeRead<OptInt>("Just5").has_value());
  EXPECT_FALSE(maybeRead<OptInt>("Nothingness").has_value());
  using OptOpt = std::optional<OptInt>;
  EXPECT_EQ(maybeRead<OptOpt>("Just Nothing"), std::optional<OptOpt>(OptOpt(OptInt())));
  EXPECT_EQ(maybeRead<OptOpt>("Just (Nothing)"), std::optional<OptOpt>(OptOpt(OptInt())));
  EXPECT_EQ(maybeRead<OptOpt>("Nothing"), std::optional<OptOpt>(OptOpt()));
  EXPECT_EQ(maybeRead<OptOpt>("Just (Just 5)"), OptOpt(OptInt(5)));
  EXPECT_FALSE(maybeRead<OptOpt>("Just Just 5").has_value());
}

TEST(ReadForm, ListsTuplesAndMaps) {
  EXPECT_EQ(maybeRead<std::vector<std::string>>(R"(["a", "b"])"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(maybeRead<std::vector<int>>("[ ]"), std::vector<int>{});
  EXPECT_EQ(maybeRead<std::vector<int>>("[(1), -2]"), (std::vector<int>{1, -2}));
  EXPECT_FALSE(maybeRead<std::vector<int>>("[1,]").has_value());
  EXPECT_FALSE(maybeRead<std::vector<int>>("[,1]").has_value());
  EXPECT_FALSE(maybeRead<std::vector<int>>("[1 2]").has_value());
  EXPECT_EQ((maybeRead<std::pair<int, std::string>>(R"(( 1 , "x" ))")), (std::pair<int, std::string>{1, "x"}));
  EXPECT_EQ((maybeRead<std::pair<int, int>>("((1,2))")), (std::pair<int, int>{1, 2}));
  EXPECT_FALSE((maybeRead<std::pair<int, int>>("(1,2,3)")).has_value());
  EXPECT_EQ((maybeRead<std::tuple<int, int, int>>("(1,2,3)")), std::make_tuple(1, 2, 3));
  EXPECT_EQ((maybeRead<std::tuple<int, bool, std::string, int, int>>(R"((1,True,"s",4,5))")),
            std::make_tuple(1, true, std::string("s"), 4, 5));
  EXPECT_EQ(maybeRead<TextMap>(R"(fromList [("b","2"),("a","1")])"), (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(maybeRead<TextMap>(R"(fromList [("a","1"),("a","2")])"), (TextMap{{"a", "2"}}));
  EXPECT_EQ(maybeRead<std::optional<TextMap>>("Just (fromList [])"), std::optional<TextMap>(TextMap{}));
  EXPECT_FALSE(maybeRead<std::optional<TextMap>>("Just fromList []").has_value());
  EXPECT_EQ(maybeRead<bool>(" True"), true);
  EXPECT_EQ(maybeRead<bool>("(False)"), false);
  EXPECT_FALSE(maybeRead<bool>("Truex").has_value());
  EXPECT_FALSE(maybeRead<bool>("true").has_value());
}

TEST(ReadForm, TextEscapesBeyondTheWriter) {
  struct Case {
    const char* form;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {R"("\65\&6")", "A6"},
      {R"("\x41\o101\^A\^@")", std::string("AA\x01\0", 4)},
      {R"("\SOH\SO\&H\SP\DEL")", "\x01\x0eH \x7f"},
      {R"("\'")", "'"},
      {R"("a\   \b")", "ab"},               // string gap
      {R"("\233")", "\xe9"},
      {R"("\1234")", "\xd3\x92"},           // above 255: UTF-8
      {R"("\x1F600")", "\xf0\x9f\x98\x80"},
      {R"("\1114112")", std::nullopt},      // beyond Unicode
      {R"("\q")", std::nullopt},
      {R"("abc)", std::nullopt},
      {"\"raw\nline\xe9\"", "raw\nline\xe9"},
      {R"( "x")", "x"},
      {R"("x" )", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(maybeRead<std::string>(c.form), c.text) << c.form;
}

TEST(ReadForm, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  all += "1H\x0eH\xff" "9";
  EXPECT_EQ(maybeRead<std::string>(printed(all)), all);
}

TEST(ReadForm, NestedRoundTrip) {
  using Value = std::vector<std::tuple<std::string, std::optional<std::int64_t>, TextMap, std::vector<bool>>>;
  Value value = {{"k\"1", -3, {{"x", "\n"}}, {true, false}}, {"", std::nullopt, {}, {}}};
  EXPECT_EQ(maybeRead<Value>(printed(value)), value);
}

TEST(ReadForm, Times) {
  UtcTime t = utc(2024, 12, 31, 23, 59, 59, 500000000);
  EXPECT_EQ(maybeRead<UtcTime>(printed(t)), t);
  EXPECT_EQ(maybeRead<UtcTime>(" 2024-01-02  03:04:05 UTC"), utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(maybeRead<UtcTime>("2024-01-02 03:04:05.123456789012 UTC"), utc(2024, 1, 2, 3, 4, 5, 123456789));
  EXPECT_FALSE(maybeRead<UtcTime>("2024-01-02 03:04:05.1234567890123 UTC").has_value());
  EXPECT_FALSE(maybeRead<UtcTime>("2024-02-30 03:04:05 UTC").has_value());
  EXPECT_FALSE(maybeRead<UtcTime>("2024-01-02 03:04:05").has_value());
  EXPECT_FALSE(maybeRead<UtcTime>("2024-01-02 24:00:00 UTC").has_value());
  // Years the clock cannot hold are no reading, not an overflow.
  EXPECT_FALSE(maybeRead<UtcTime>("6024-01-02 03:04:05.5 UTC").has_value());
  EXPECT_FALSE(maybeRead<UtcTime>("1000-01-02 03:04:05 UTC").has_value());
  EXPECT_FALSE(maybeRead<ZonedTime>("9999-01-02 03:04:05 +0100").has_value());
  EXPECT_EQ(maybeRead<std::optional<UtcTime>>(printed(std::optional<UtcTime>(t))), std::optional<UtcTime>(t));

  ZonedTime west{utc(2024, 1, 2, 3, 0, 0), -300, ""};
  EXPECT_EQ(maybeRead<ZonedTime>(printed(west)), west);
  ZonedTime named{utc(2024, 1, 2, 3, 0, 0), -300, "EST"};
  EXPECT_EQ(maybeRead<ZonedTime>(printed(named)), named);
  EXPECT_FALSE(maybeRead<ZonedTime>("2024-01-02 03:00:00 XYZ").has_value());
  ZonedTime local = nowLocal();
  if (!local.zoneName.empty()) {
    EXPECT_EQ(maybeRead<ZonedTime>(printed(local)), local) << printed(local);
  }
}

TEST(ReadForm, ReadErrorMessage) {
  EXPECT_EQ(read_e<int>(" (42)", "Int"), 42);
  try {
    read_e<int>("4 2", "Int");
    FAIL() << "read_e accepted a bad text";
  } catch (const UserError& error) {
    EXPECT_EQ(error.message(), R"(read_e error: for type Int: ("4 2",Nothing))");
  }
}

}  // namespace
}  // namespace tamblor

namespace tamblor {
namespace {

TEST(ReadForm, DeepParenthesesAreBounded) {
  auto wrapped = [](int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '(') + inner + std::string(static_cast<std::size_t>(depth), ')');
  };
  EXPECT_EQ(maybeRead<int>(wrapped(kMaxParentheses, "5")), 5);
  EXPECT_FALSE(maybeRead<int>(wrapped(kMaxParentheses + 1, "5")).has_value());
  EXPECT_FALSE(maybeRead<int>(std::string(100000, '(')).has_value());
  EXPECT_EQ((maybeRead<std::pair<int, int>>(wrapped(3, "(" + wrapped(2, "1") + ",2)"))), (std::pair<int, int>{1, 2}));
}

}  // namespace
}  // namespace tamblor
