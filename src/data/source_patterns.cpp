#include "data/source_patterns.h"

#include <cstddef>
#include <string_view>

#include "foundation/ascii.h"

namespace tamblor {
namespace {

constexpr std::size_t npos = std::string::npos;

// The character at i, or NUL past the end (no pattern here matches a NUL).
char at(const std::string& text, std::size_t i) { return i < text.size() ? text[i] : '\0'; }

std::size_t digitsEnd(const std::string& text, std::size_t i) {
  while (i < text.size() && isAsciiDigit(text[i])) ++i;
  return i;
}

std::size_t nextDigit(const std::string& text, std::size_t i) {
  while (i < text.size() && !isAsciiDigit(text[i])) ++i;
  return i;
}

// The end of the run of characters that "." matches from i: the next NUL or
// the end of the text.
std::size_t dotsEnd(const std::string& text, std::size_t i) {
  std::size_t nul = text.find('\0', i);
  return nul == npos ? text.size() : nul;
}

std::string slice(const std::string& text, std::size_t begin, std::size_t end) {
  return text.substr(begin, end - begin);
}

// Matches of "([0-9]+)" + after, where after(text, e) gives the end of the
// rest of the match when it matches at the end e of the digits, else npos,
// and groups(s, e, end) the groups of a match. Every start inside a run of
// digits reads to the same end, so a run that fails at its first digit fails
// at all of them: the search goes on after the run.
template <typename After, typename Groups>
std::vector<MatchGroups> digitsFirstMatches(const std::string& text, After after, Groups groups) {
  std::vector<MatchGroups> matches;
  std::size_t position = 0;
  while ((position = nextDigit(text, position)) < text.size()) {
    std::size_t digits = digitsEnd(text, position);
    std::size_t end = after(text, digits);
    if (end == npos) {
      position = digits;
      continue;
    }
    matches.push_back(groups(position, digits, end));
    position = end;
  }
  return matches;
}

// Where the last ", *SEMIRARE *}" of text[begin, end) starts (its double
// quote), or npos. Read backwards from each "}": the blanks before it, the
// word, the blanks before that, the comma and the quote are each determined,
// and a read stops at the first character that does not fit, which is never
// before the previous "}".
std::size_t lastSemirareEnding(const std::string& text, std::size_t begin, std::size_t end) {
  static constexpr std::string_view kWord = "SEMIRARE";
  for (std::size_t close = end; close-- > begin;) {
    if (text[close] != '}') continue;
    std::size_t i = close;
    while (i > begin && text[i - 1] == ' ') --i;
    if (i - begin < kWord.size() || std::string_view(text).substr(i - kWord.size(), kWord.size()) != kWord) continue;
    i -= kWord.size();
    while (i > begin && text[i - 1] == ' ') --i;
    if (i - begin < 2 || text[i - 1] != ',' || text[i - 2] != '"') continue;
    return i - 2;
  }
  return npos;
}

}  // namespace

std::vector<MatchGroups> matchSemirareEntries(const std::string& text) {
  // A match starts at "{", blanks and a quote, and runs with ".*" to the last
  // ending of the same stretch without NUL that starts at or after the end of
  // its quote: the leftmost start whose quote ends before that last ending
  // matches, and no later start of the stretch can (the ending is its last).
  std::vector<MatchGroups> matches;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t stretchEnd = dotsEnd(text, position);
    std::size_t ending = lastSemirareEnding(text, position, stretchEnd);
    for (std::size_t open = text.find('{', position); ending != npos && open < ending;
         open = text.find('{', open + 1)) {
      std::size_t quote = open + 1;
      while (at(text, quote) == ' ') ++quote;
      if (at(text, quote) != '"' || quote + 1 > ending) continue;
      matches.push_back({slice(text, quote + 1, ending)});
      break;
    }
    position = stretchEnd + 1;
  }
  return matches;
}

std::vector<MatchGroups> matchChoiceSpoilerEntries(const std::string& text) {
  // After "digits:[" the ".*" runs to the last "]," of the stretch without
  // NUL; when there is none, no start before the next NUL can match.
  std::vector<MatchGroups> matches;
  std::size_t position = 0;
  while ((position = nextDigit(text, position)) < text.size()) {
    std::size_t digits = digitsEnd(text, position);
    if (at(text, digits) != ':' || at(text, digits + 1) != '[') {
      position = digits;
      continue;
    }
    std::size_t stretchEnd = dotsEnd(text, digits + 2);
    std::size_t close = npos;
    if (stretchEnd >= digits + 4) {
      std::size_t last = text.rfind("],", stretchEnd - 2);
      if (last != npos && last >= digits + 2) close = last;
    }
    if (close != npos) matches.push_back({slice(text, position, digits), slice(text, digits + 1, close + 1)});
    position = stretchEnd;
  }
  return matches;
}

std::vector<MatchGroups> matchWorthlessItems(const std::string& text) {
  return digitsFirstMatches(
      text,
      [](const std::string& t, std::size_t e) { return at(t, e) == ':' && at(t, e + 1) == '1' ? e + 2 : npos; },
      [&text](std::size_t s, std::size_t e, std::size_t) { return MatchGroups{slice(text, s, e)}; });
}

std::vector<MatchGroups> matchGroupListEntries(const std::string& text) {
  return digitsFirstMatches(
      text,
      [](const std::string& t, std::size_t e) -> std::size_t {
        if (at(t, e) != ':' || at(t, e + 1) != '[') return npos;
        std::size_t i = e + 2;
        while (i < t.size() && (isAsciiDigit(t[i]) || t[i] == ',')) ++i;
        return i > e + 2 && at(t, i) == ']' ? i + 1 : npos;
      },
      [&text](std::size_t s, std::size_t, std::size_t end) { return MatchGroups{slice(text, s, end)}; });
}

std::vector<MatchGroups> matchGroupIndex(const std::string& text) {
  return digitsFirstMatches(
      text,
      [](const std::string& t, std::size_t e) {
        return at(t, e) == ':' && at(t, e + 1) == '[' && isAsciiDigit(at(t, e + 2)) ? digitsEnd(t, e + 2) : npos;
      },
      [&text](std::size_t s, std::size_t e, std::size_t end) {
        return MatchGroups{slice(text, s, e), slice(text, e + 2, end)};
      });
}

}  // namespace tamblor
