/*
 * Exercises reading, writing and removing single values of a StateHolder by stateset name, and
 * clearing the fight keys of the day map. Tests fill a holder from sampleState or a variant of it,
 * run an operation and check the result, in several cases against a complete expected StateSets,
 * so that a change to the wrong map shows up too. Two tests differ: one uses a holder without any
 * state, the other lets a second thread take snapshots while the first one writes.
 */
#include "session/state_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/errors.h"

namespace tamblor {
namespace {

// The session, character and ascension maps each hold a key starting with "fight." and day holds
// none. The reset test supplies its own day map and relies on the other three to show that they
// are left alone.
StateSets sampleState() {
  StateSets sets;
  sets.request = {{"r", "1"}};
  sets.session = {{"character", "Hero"}, {"fight.s", "session"}};
  sets.character = {{"fight.c", "character"}};
  sets.ascension = {{"fight.a", "ascension"}};
  sets.day = {{"a", "x"}, {"z", "y"}};
  return sets;
}

TEST(StateAccess, EveryNameReachesItsOwnMapOnly) {
  for (const std::string name : {"request", "session", "character", "ascension", "day"}) {
    StateHolder holder(sampleState());
    setStateValue(holder, name, "k", "v");
    StateSets expected = sampleState();
    // The expectation is built on a plain StateSets through statesetMap, without going through the
    // holder.
    statesetMap(expected, name)["k"] = "v";
    EXPECT_EQ(holder.get(), expected) << name;
    EXPECT_EQ(getStateValue(holder, name, "k"), "v") << name;
  }
}

TEST(StateAccess, EmptyValueIsStoredAndReplacingKeepsOneKey) {
  StateHolder holder(sampleState());
  setStateValue(holder, "day", "a", "");
  // A stored empty string is a present value, distinct from the std::nullopt that a missing key
  // gives.
  EXPECT_EQ(getStateValue(holder, "day", "a"), std::optional<std::string>(""));
  setStateValue(holder, "day", "a", "second");
  EXPECT_EQ(holder.get()->day, (StateMap{{"a", "second"}, {"z", "y"}}));
  EXPECT_EQ(getStateValue(holder, "day", "missing"), std::nullopt);
}

TEST(StateAccess, UnsetRemovesTheKeyAndAMissingKeyChangesNothing) {
  StateHolder holder(sampleState());
  unsetStateValue(holder, "day", "a");
  EXPECT_EQ(holder.get()->day, (StateMap{{"z", "y"}}));
  auto before = holder.snapshot();
  unsetStateValue(holder, "day", "nothing here");
  EXPECT_EQ(*holder.get(), *before);
}

TEST(StateAccess, ChangesReplaceTheHeldValueWhole) {
  StateHolder holder(sampleState());
  auto before = holder.snapshot();
  setStateValue(holder, "session", "pwd", "x");
  // A reader holding the earlier snapshot still sees the earlier value.
  EXPECT_EQ(*before, sampleState());
  EXPECT_NE(holder.snapshot(), before);
}

TEST(StateAccess, ResetFightStateRemovesOnlyDayKeysWithTheExactPrefix) {
  StateSets sets = sampleState();
  // "fight." equals the prefix and goes, as does "fight.round". "fight" lacks the dot, "Fight.x"
  // differs in case and "xfight.y" has the text too late, so these stay.
  sets.day = {{"fight.", "1"},      {"fight.round", "2"}, {"fight", "keep"},
              {"Fight.x", "keep"},  {"xfight.y", "keep"}, {"other", "keep"}};
  StateHolder holder(sets);
  reset_fight_state(holder);
  StateSets expected = sets;
  expected.day = {{"fight", "keep"}, {"Fight.x", "keep"}, {"xfight.y", "keep"}, {"other", "keep"}};
  EXPECT_EQ(holder.get(), expected);
}

TEST(StateAccess, AbsentStateFailsEveryOperationAndStaysAbsent) {
  StateHolder holder;
  EXPECT_THROW(getStateValue(holder, "day", "a"), UserError);
  EXPECT_THROW(setStateValue(holder, "day", "a", "b"), UserError);
  EXPECT_THROW(unsetStateValue(holder, "day", "a"), UserError);
  EXPECT_THROW(reset_fight_state(holder), UserError);
  // A failed set must not create a state as a side effect.
  EXPECT_FALSE(holder.hasState());
}

TEST(StateAccess, InvalidNamesFailAndChangeNothing) {
  for (const std::string name : {"Day", "SESSION", "fight", "", "day "}) {
    StateHolder holder(sampleState());
    EXPECT_FALSE(isStatesetName(name)) << name;
    EXPECT_THROW(getStateValue(holder, name, "a"), UserError) << name;
    EXPECT_THROW(setStateValue(holder, name, "a", "b"), UserError) << name;
    EXPECT_THROW(unsetStateValue(holder, name, "a"), UserError) << name;
    EXPECT_EQ(holder.get(), sampleState()) << name;
  }
}

TEST(StateAccess, ReaderOnAnotherThreadSeesWholeValues) {
  // The worker changes the state while another thread (the page-load logger)
  // reads snapshots; every snapshot is one complete value of the sequence.
  constexpr int kChanges = 2000;
  StateHolder holder(StateSets{});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // -1 stands for the empty day map, just below the first written number, 0. Snapshots may skip
    // or repeat numbers, as in -1, 0, 5, 5, but may not go back.
    int last = -1;
    while (!done.load()) {
      auto snapshot = holder.snapshot();
      ASSERT_TRUE(snapshot);
      ASSERT_EQ(snapshot->day.size(), snapshot->day.empty() ? 0u : 1u);
      int seen = snapshot->day.empty() ? -1 : std::stoi(snapshot->day.at("n"));
      ASSERT_GE(seen, last);
      last = seen;
    }
  });
  for (int i = 0; i < kChanges; ++i) setStateValue(holder, "day", "n", std::to_string(i));
  // The reader loops until this flag is set, so joining before it would hang.
  done.store(true);
  reader.join();
  EXPECT_EQ(getStateValue(holder, "day", "n"), std::to_string(kChanges - 1));
}

}  // namespace
}  // namespace tamblor
