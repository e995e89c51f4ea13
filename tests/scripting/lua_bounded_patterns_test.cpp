// The bounded pattern functions against Lua 5.1's own: the same results and
// errors for a table of cases and for many generated ones, and the two
// bounds the library lacks (nesting depth and Lua time).
#include "scripting/lua/bounded_patterns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "scripting/lua/bounded_state.h"

namespace tamblor::lua {
namespace {

// Describes every result (or the error) of the calls a chunk makes, the same
// way in both states, so that the descriptions can be compared.
const char* const kDescriber = R"lua(
  local function describe(...)
    local out = {}
    for i = 1, select('#', ...) do
      local v = select(i, ...)
      out[#out + 1] = type(v) .. ':' .. tostring(v)
    end
    return table.concat(out, ',')
  end
  function try(f, ...)
    local results = {pcall(f, ...)}
    if not results[1] then return 'error:' .. tostring(results[2]) end
    return describe(unpack(results, 2, table.maxn(results)))
  end
  function all(s, p)
    local out, n = {}, 0
    for a, b in string.gmatch(s, p) do
      n = n + 1
      out[#out + 1] = describe(a, b)
      if n > 50 then break end
    end
    return table.concat(out, ';')
  end
)lua";

// Runs the chunk (which returns a text) and gives its text or its error.
std::string evaluate(lua_State* state, const std::string& chunk) {
  if (luaL_loadstring(state, chunk.c_str()) != 0 || lua_pcall(state, 0, 1, 0) != 0) {
    std::string error = lua_isstring(state, -1) ? lua_tostring(state, -1) : "?";
    lua_pop(state, 1);
    return "failed: " + error;
  }
  std::size_t length = 0;
  const char* text = lua_tolstring(state, -1, &length);
  std::string result = text ? std::string(text, length) : "<not a string>";
  lua_pop(state, 1);
  return result;
}

// The stock library beside a bounded state.
class PatternStates : public ::testing::Test {
 protected:
  PatternStates() : bounded_(ScriptLimits{}) {
    stock_ = luaL_newstate();
    luaL_openlibs(stock_);
    EXPECT_EQ(bounded_.openLibraries(), 0);
    for (lua_State* state : {stock_, bounded_.get()}) EXPECT_EQ(evaluate(state, std::string(kDescriber) + " return ''"), "");
  }
  ~PatternStates() override { lua_close(stock_); }

  void setSubjectAndPattern(const std::string& subject, const std::string& pattern) {
    for (lua_State* state : {stock_, bounded_.get()}) {
      lua_pushlstring(state, subject.data(), subject.size());
      lua_setglobal(state, "s");
      lua_pushlstring(state, pattern.data(), pattern.size());
      lua_setglobal(state, "p");
    }
  }

  void expectSame(const std::string& chunk) {
    const std::string expected = evaluate(stock_, chunk);
    EXPECT_EQ(evaluate(bounded_.get(), chunk), expected) << chunk;
  }

  lua_State* stock_ = nullptr;
  BoundedState bounded_;
};

TEST_F(PatternStates, CasesGiveLuasResults) {
  const char* const chunks[] = {
      // find: plain, special characters, init, anchors, captures
      "return try(string.find, 'hello world', 'o w')",
      "return try(string.find, 'hello world', 'o', 6)",
      "return try(string.find, 'hello world', 'o', -3)",
      "return try(string.find, 'hello', 'l', 100)",
      "return try(string.find, 'hello', '', 100)",
      "return try(string.find, 'a.b', '.', 1, true)",
      "return try(string.find, 'a+b', '+', 1, true)",
      "return try(string.find, 'abc', '^b')",
      "return try(string.find, 'abc', 'c$')",
      "return try(string.find, 'a$c', '$c')",
      "return try(string.find, 'key = value', '(%w+)%s*=%s*(%w+)')",
      "return try(string.find, 'abc', '()b()')",
      "return try(string.find, 12345, 34)",
      "return try(string.find, nil, 'x')",
      "return try(string.find, 'x', {})",
      // match: classes, sets, ranges, negation, quantifiers
      "return try(string.match, '  hello  ', '^%s*(.-)%s*$')",
      "return try(string.match, 'x=10, y=20', 'y=(%d+)')",
      "return try(string.match, 'ABCdef123', '[%u]+')",
      "return try(string.match, 'ABCdef123', '[^%u]+')",
      "return try(string.match, 'abc-def', '[a-c%-]+')",
      "return try(string.match, 'a]b', '[]]')",
      "return try(string.match, 'x^y', '[x^]+')",
      "return try(string.match, 'aaa', 'a-')",
      "return try(string.match, 'aaa', 'a-$')",
      "return try(string.match, 'aaab', 'a*b')",
      "return try(string.match, 'b', 'a+b')",
      "return try(string.match, '\\0\\1x', '%z')",
      "return try(string.match, '\\0\\1x', '[%z]+')",
      "return try(string.match, 'THE (quick) fox', '%((%a+)%)')",
      "return try(string.match, 'f(a(b)c)d', '%b()')",
      "return try(string.match, 'THE (quick) fox', '%f[%a]%a+', 5)",
      "return try(string.match, 'hello hello', '(h%a+) %1')",
      "return try(string.match, 'abcabc', '(a(b)c)%1')",
      "return try(string.match, 'date 2024-01-02', '(%d+)-(%d+)-(%d+)')",
      "return try(string.match, 'x', '()')",
      // errors of the pattern
      "return try(string.match, 'x', '%')",
      "return try(string.match, 'x', '[a')",
      "return try(string.match, 'x', '(x')",
      "return try(string.match, 'x', 'x)')",
      "return try(string.match, 'x', '%1')",
      "return try(string.match, 'x', '%b')",
      "return try(string.match, 'x', '%fx')",
      "return try(string.match, 'x', '[%')",
      "return try(string.match, string.rep('a', 40), string.rep('(a)', 33))",
      // gmatch
      "return all('one two  three', '%a+')",
      "return all('k1=v1, k2=v2', '(%w+)=(%w+)')",
      "return all('abc', '')",
      "return all('abc', 'x*')",
      "return all('^a^a', '^a')",
      "return try(string.gmatch, nil, 'x')",
      // gsub: strings with %0-%9 and %%, functions, tables, limits, anchors
      "return try(string.gsub, 'hello world', 'o', '0')",
      "return try(string.gsub, 'hello world', '(o)', '[%1%0%%]')",
      "return try(string.gsub, 'hello', '', '-')",
      "return try(string.gsub, 'abc', '%w', '%2')",
      "return try(string.gsub, 'abc', '%w', '%')",
      "return try(string.gsub, 'hello world', '%w+', string.upper)",
      "return try(string.gsub, 'hello world', '%w+', function(w) if w == 'world' then return false end return '<'..w..'>' end)",
      "return try(string.gsub, 'hello world', '%w+', {hello = 'HI', world = 2})",
      "return try(string.gsub, 'hello world', '%w+', function() return {} end)",
      "return try(string.gsub, 'aaaa', 'a', 'b', 2)",
      "return try(string.gsub, 'aaaa', '^a', 'b')",
      "return try(string.gsub, 'abc', 'b', 5)",
      "return try(string.gsub, 'abc', 'b', true)",
      "return try(string.gsub, 'abc', '(b)()', '%2')",
      // the string methods use the same functions
      "return try(function() return ('a,b,,c'):gsub(',', ';') end)",
      "return try(function() return ('x1y2'):match('%a(%d)') end)",
  };
  for (const char* chunk : chunks) expectSame(chunk);
}

TEST_F(PatternStates, GeneratedCasesGiveLuasResults) {
  // Short subjects and patterns over a small alphabet that exercises every
  // kind of pattern item, so the stock matcher stays quick.
  const std::string patternAlphabet = "ab.%()[]^$*+-?aw1f";
  const std::string subjectAlphabet = "aab(]) -";
  std::mt19937 random(20240601);
  auto pick = [&](const std::string& alphabet, std::size_t maxLength) {
    std::string text;
    std::size_t length = random() % (maxLength + 1);
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int i = 0; i < 4000; ++i) {
    setSubjectAndPattern(pick(subjectAlphabet, 8), pick(patternAlphabet, 7));
    expectSame("return try(string.find, s, p) .. '|' .. try(string.match, s, p, 2) .. '|' .. "
               "try(string.gsub, s, p, '<%0>') .. '|' .. try(all, s, p)");
    if (HasFailure()) break;
  }
}

TEST(BoundedPatterns, ADeepPatternIsALuaErrorNotACrash) {
  BoundedState state(ScriptLimits{});
  ASSERT_EQ(state.openLibraries(), 0);
  // Lua 5.1's own matcher ends the process with this one (stack overflow).
  EXPECT_EQ(evaluate(state.get(),
                     "local ok, err = pcall(string.find, ('a'):rep(300000) .. 'c', ('a?'):rep(300000) .. 'b')\n"
                     "return tostring(ok) .. ' ' .. err"),
            "false pattern too complex");
  EXPECT_EQ(evaluate(state.get(), "local ok, err = pcall(string.gsub, ('a'):rep(5000), ('(a)'):rep(30) .. ('a-'):rep(3000) .. 'b', '')\n"
                                  "return tostring(ok) .. ' ' .. err"),
            "false pattern too complex");
  // Just within the bound it matches as Lua does.
  const int depth = kPatternDepthLimit - 10;
  EXPECT_EQ(evaluate(state.get(), "return tostring(string.find(('a'):rep(" + std::to_string(depth) + ") .. 'b', ('a?'):rep(" +
                                      std::to_string(depth) + ") .. 'b'))"),
            "1");
}

TEST(BoundedPatterns, BacktrackingStopsWhenTheRunsTimeIsUsedUp) {
  BoundedState state(ScriptLimits{std::chrono::milliseconds(200), kScriptMemoryLimit});
  ASSERT_EQ(state.openLibraries(), 0);
  lua_State* L = state.get();
  // Nested lazy items over a text that never matches: far beyond any limit.
  const int status = state.runScript([&] {
    return luaL_loadstring(L, "return string.find(('a'):rep(2000), '(.-)a(.-)a(.-)a(.-)a(.-)b')") ||
           lua_pcall(L, 0, 1, 0);
  });
  ASSERT_NE(status, 0);
  EXPECT_NE(std::string(lua_tostring(L, -1)).find("script ran too long"), std::string::npos) << lua_tostring(L, -1);
  EXPECT_TRUE(state.budget().timeUsedUp());
}

}  // namespace
}  // namespace tamblor::lua
