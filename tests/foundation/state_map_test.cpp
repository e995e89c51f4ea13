// StateMap against std::map: the same entries, order and printed form after
// any sequence of changes, and every copy unchanged by later changes.
#include "foundation/state_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/printed_form.h"

namespace tamblor {
namespace {

using Reference = std::map<std::string, std::string>;

// Collects the entries by iterating. A std::map drops a second entry with the same key without a
// word, so the result of each emplace is checked; otherwise a key visited twice would go
// unnoticed.
Reference contentOf(const StateMap& map) {
  Reference out;
  for (const auto& [key, value] : map) EXPECT_TRUE(out.emplace(key, value).second) << "repeated key " << key;
  return out;
}

// Keeps the keys as the iteration yields them. contentOf cannot show a wrong order, because its
// std::map sorts whatever it is given.
std::vector<std::string> keysInOrder(const StateMap& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

// The same map compared through every reader of the interface.
void expectSame(const StateMap& map, const Reference& reference) {
  // A failed ASSERT leaves only this helper, so the calling test goes on with its next statement.
  ASSERT_EQ(map.size(), reference.size());
  EXPECT_EQ(map.empty(), reference.empty());
  EXPECT_EQ(contentOf(map), reference);
  std::vector<std::string> expectedKeys;
  for (const auto& entry : reference) expectedKeys.push_back(entry.first);
  EXPECT_EQ(keysInOrder(map), expectedKeys);
  EXPECT_EQ(printed(map), printed(reference));
  for (const auto& [key, value] : reference) {
    auto found = map.find(key);
    // Must stop here on a missing key: the next check reads through the iterator, which would be
    // the end iterator.
    ASSERT_NE(found, map.end()) << key;
    EXPECT_EQ(found->second, value);
    EXPECT_TRUE(map.contains(key));
  }
}

// The fixed seed makes each run repeat the same steps. With 700 possible keys over 6000 steps most
// keys come up several times, so inserts, overwrites, removals and removals of absent keys all
// occur. Each change is made to the map and to the reference alike, and their return values are
// compared too.
TEST(StateMap, RandomChangesMatchStdMapAndLeaveCopiesAlone) {
  std::mt19937 random(20240601);
  StateMap map;
  Reference reference;
  std::vector<std::pair<StateMap, Reference>> copies;
  for (int step = 0; step < 6000; ++step) {
    std::string key = "k" + std::to_string(random() % 700);
    switch (random() % 4) {
      case 0:
      case 1: {
        // Only five different values, so an assignment quite often writes the value that is
        // already there.
        std::string value = "v" + std::to_string(random() % 5);
        // The result is true only for a new key. The reference must be changed after this line,
        // since contains() has to tell whether the key was there before the step.
        EXPECT_EQ(map.insert_or_assign(key, value), !reference.contains(key));
        reference.insert_or_assign(key, value);
        break;
      }
      case 2:
        EXPECT_EQ(map.erase(key), reference.erase(key));
        break;
      default:
        // emplace leaves an existing entry as it is and returns false, so "first" appears only
        // under keys that were absent at that step.
        EXPECT_EQ(map.emplace(key, "first"), reference.emplace(key, "first").second);
    }
    // Taken at steps 0, 500 and so on up to 5500, twelve pairs in all. They are compared only
    // after the loop, when all later changes have had their chance to disturb them.
    if (step % 500 == 0) copies.emplace_back(map, reference);
  }
  expectSame(map, reference);
  for (const auto& [copy, expected] : copies) expectSame(copy, expected);
}

TEST(StateMap, LongAscendingAndDescendingRunsThenEveryOtherKeyRemoved) {
  // The runs that make an unbalanced tree a list; rebalancing on removal.
  StateMap ascending;
  StateMap descending;
  for (int i = 0; i < 20000; ++i) {
    char key[16];
    // Zero padding to six digits makes text order equal number order; unpadded, "10" would sort
    // before "9" and the runs would not be ascending and descending.
    std::snprintf(key, sizeof key, "%06d", i);
    ascending.insert_or_assign(key, "x");
    // Runs from "020000" at i = 0 down to "000001" at i = 19999.
    std::snprintf(key, sizeof key, "%06d", 20000 - i);
    descending.insert_or_assign(key, "x");
  }
  // Removes the even numbers "000000" to "019998" and leaves the 10000 odd ones.
  for (int i = 0; i < 20000; i += 2) {
    char key[16];
    std::snprintf(key, sizeof key, "%06d", i);
    ascending.erase(key);
  }
  EXPECT_EQ(ascending.size(), 10000u);
  EXPECT_EQ(descending.size(), 20000u);
  // Filled from the map itself, so expectSame checks here that order, lookup and printing still
  // agree after the removals; the number of entries is checked above.
  Reference reference;
  for (const auto& [key, value] : ascending) reference.emplace(key, value);
  expectSame(ascending, reference);
}

// Assigning an equal value or erasing an absent key must not build a new structure. Once "a" has
// been changed to "3", setting it back to "1" restores equality but not sharing.
TEST(StateMap, UnchangedValueKeepsTheStructureShared) {
  StateMap map{{"a", "1"}, {"b", "2"}};
  StateMap copy = map;
  map.insert_or_assign("a", "1");
  EXPECT_TRUE(map.sharesStructureWith(copy));
  map.erase("missing");
  EXPECT_TRUE(map.sharesStructureWith(copy));
  map.insert_or_assign("a", "3");
  EXPECT_FALSE(map.sharesStructureWith(copy));
  EXPECT_EQ(copy.at("a"), "1");
  EXPECT_NE(map, copy);
  map.insert_or_assign("a", "1");
  EXPECT_EQ(map, copy);  // equal content, another structure
}

// The two ways of building differ on repeated keys: fromPairs lets the last pair win, so "b" ends
// as "last", while the braced list keeps the first, so "k" stays "first".
TEST(StateMap, FromPairsKeepsTheLastOfRepeatedKeys) {
  StateMap map = StateMap::fromPairs({{"b", "1"}, {"a", "x"}, {"b", "2"}, {"c", "3"}, {"b", "last"}});
  expectSame(map, Reference{{"a", "x"}, {"b", "last"}, {"c", "3"}});
  StateMap listed{{"k", "first"}, {"k", "second"}};  // like std::map: the first one stays
  EXPECT_EQ(listed.at("k"), "first");
}

TEST(StateMap, ReadsBackWhatItPrints) {
  // The literal is split after \xe9 because a hex escape takes every hex digit that follows, and
  // would swallow the 1. The seven bytes are q, a quote, a backslash, a line feed, 0x7f, 0xe9 and
  // 1.
  StateMap map{{"ascension number", "12"}, {"day", "3"}, {std::string("q\"\\\n\x7f\xe9" "1", 7), ""}};
  EXPECT_EQ(printed(StateMap{{"ascension number", "12"}, {"day", "3"}}),
            R"(fromList [("ascension number","12"),("day","3")])");
  auto back = maybeRead<StateMap>(printed(map));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, map);
  EXPECT_EQ(printed(StateMap{}), "fromList []");
  EXPECT_EQ(printed(std::optional<StateMap>(StateMap{{"a", "b"}})), R"(Just (fromList [("a","b")]))");
  // printedLength must match the real print byte for byte, also for the empty map and for keys
  // whose escapes print longer than they are.
  for (const StateMap& each : {StateMap{}, StateMap{{"a", "b"}}, map}) {
    EXPECT_EQ(each.printedLength(), printed(each).size()) << printed(each);
  }
}

// "b" has another value and "new" is a new key, so both are reported with their new values.
// Rewriting "a" with "1" is no change, and the removed "gone" is not reported at all.
TEST(StateMap, ForEachChangeReportsNewAndChangedEntriesOnly) {
  StateMap before{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"gone", "x"}};
  StateMap after = before;
  after.insert_or_assign("b", "20");
  after.insert_or_assign("new", "n");
  after.erase("gone");
  after.insert_or_assign("a", "1");
  std::vector<std::pair<std::string, std::string>> changes;
  StateMap::forEachChange(before, after, [&](const std::string& k, const std::string& v) { changes.emplace_back(k, v); });
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, std::string>>{{"b", "20"}, {"new", "n"}}));
  changes.clear();
  StateMap::forEachChange({}, StateMap{{"x", "1"}}, [&](const std::string& k, const std::string& v) {
    changes.emplace_back(k, v);
  });
  EXPECT_EQ(changes.size(), 1u);
}

TEST(StateMap, ForEachChangeAfterRandomChangesMatchesAPlainComparison) {
  std::mt19937 random(7);
  StateMap base;
  for (int i = 0; i < 3000; ++i) base.insert_or_assign("k" + std::to_string(i), "v");
  for (int round = 0; round < 40; ++round) {
    StateMap after = base;
    Reference expected;
    // The first 20 rounds make 1 to 3 changes, the others 1 to 300, so both nearly equal and
    // widely different maps are compared.
    int changes = 1 + static_cast<int>(random() % (round < 20 ? 3 : 300));
    for (int c = 0; c < changes; ++c) {
      std::string key = "k" + std::to_string(random() % 4000);  // some new, some existing
      if (random() % 5 == 0) {
        after.erase(key);
      } else {
        after.insert_or_assign(key, "w" + std::to_string(random() % 3));
      }
    }
    // The plain comparison: an entry of the new map counts when its key is absent from the old one
    // or has another value there. Keys that were only removed never come up, as in forEachChange.
    for (const auto& [key, value] : after) {
      auto old = base.find(key);
      if (old == base.end() || old->second != value) expected.emplace(key, value);
    }
    Reference reported;
    std::vector<std::string> order;
    StateMap::forEachChange(base, after, [&](const std::string& k, const std::string& v) {
      reported.emplace(k, v);
      // Kept beside the map because reported sorts its keys; only this list shows that the calls
      // came in key order.
      order.push_back(k);
    });
    EXPECT_EQ(reported, expected) << "round " << round;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // The next round starts from the edited map, so the trees compared carry the marks of earlier
    // inserts and removals.
    base = after;
  }
}

// Printing a new version next to the old one's text gives exactly the text
// printing it afresh gives, whatever the changes (updates, new keys and
// removals that rebalance the tree, texts that need escapes, growing from and
// shrinking to nothing).
TEST(StateMap, PrintingReusingTheOldTextMatchesPrintingAfresh) {
  std::mt19937 random(11);
  StateMap before;
  std::string beforeText = printed(before);
  for (int round = 0; round < 300; ++round) {
    StateMap after = before;
    // Every tenth round makes up to 400 changes, the others up to 4.
    const int changes = 1 + static_cast<int>(random() % (round % 10 == 0 ? 400 : 4));
    for (int c = 0; c < changes; ++c) {
      std::string key = "k" + std::to_string(random() % 3000);
      const unsigned pick = random() % 10;
      // About one change in ten is a removal, and from round 290 on all of them are, so the last
      // rounds only shrink the map.
      if (pick == 0 || round >= 290) {
        after.erase(key);
      } else {
        after.insert_or_assign(key, pick == 1 ? "a \"quoted\"\n\x01 value" : "v" + std::to_string(random() % 5));
      }
    }
    // Shrinks this round to nothing and lets the next one grow from the empty map's text.
    if (round == 150) after.clear();
    std::string reused;
    after.appendPrintedReusing(reused, before, beforeText);
    ASSERT_EQ(reused, printed(after)) << "round " << round;
    before = after;
    // The reused text becomes the old text of the next round, so each print builds on earlier
    // reused ones. The assertion above guarantees that it is exactly the print of the map now in
    // before, which the reuse relies on.
    beforeText = reused;
  }
  // A text that cannot be the old version's print is not used.
  StateMap one{{"a", "1"}};
  StateMap two = one;
  two.insert_or_assign("b", "2");
  std::string text;
  two.appendPrintedReusing(text, one, "fromList []");
  EXPECT_EQ(text, printed(two));
}

// "fight.a" and "fight." start with the prefix; "fight" lacks the dot and "Fight.b" differs in
// case, so two entries go and two stay.
TEST(StateMap, EraseIfAndIndexing) {
  StateMap map{{"fight.a", "1"}, {"fight", "2"}, {"Fight.b", "3"}, {"fight.", "4"}};
  EXPECT_EQ(erase_if(map, [](const StateMap::value_type& e) { return e.first.starts_with("fight."); }), 2u);
  expectSame(map, Reference{{"Fight.b", "3"}, {"fight", "2"}});
  map["z"] = "26";
  EXPECT_EQ(map.at("z"), "26");
  // Indexing an absent key creates it with an empty value, even when it is only read, whereas at()
  // throws.
  const std::string& empty = map["missing"];
  EXPECT_EQ(empty, "");
  EXPECT_TRUE(map.contains("missing"));
  EXPECT_THROW(map.at("nothing"), std::out_of_range);
}

}  // namespace
}  // namespace tamblor
