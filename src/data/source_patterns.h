#pragma once
// The regular expressions that pick the entries out of the reference data's
// source texts (the semirare lines, the choice-spoiler lines, the worthless
// items and the group list of the pulverize script), each with a matcher of
// its own that gives exactly what matchGroups(pattern, text) gives: the same
// matches, in the same order, with the same groups.
//
// The regular-expression search tries every start position, and from each
// one it reads on as long as the pattern could still match: to the end of a
// run of digits, or with ".*" to the next NUL or the end of the text. On a
// long line of a hostile or broken download (64 MiB at the most) that takes
// time quadratic in the line, days for the largest. The matchers read each
// character a bounded number of times.
//
// As in the regular expressions, "." is any character but NUL, "[0-9]" the
// ASCII digits and " " the blank alone.
#include <string>
#include <vector>

#include "foundation/util.h"

namespace tamblor {

inline const std::string kSemirarePattern = "\\{ *\"(.*)\", *SEMIRARE *}";
inline const std::string kChoiceSpoilerPattern = "([0-9]+):(\\[.*\\]),";
inline const std::string kWorthlessItemPattern = "([0-9]+):1";
inline const std::string kGroupListEntryPattern = "([0-9]+:\\[[0-9,]+\\])";
inline const std::string kGroupIndexPattern = "([0-9]+):\\[([0-9]+)";

std::vector<MatchGroups> matchSemirareEntries(const std::string& text);
std::vector<MatchGroups> matchChoiceSpoilerEntries(const std::string& text);
std::vector<MatchGroups> matchWorthlessItems(const std::string& text);
std::vector<MatchGroups> matchGroupListEntries(const std::string& text);
std::vector<MatchGroups> matchGroupIndex(const std::string& text);

}  // namespace tamblor
