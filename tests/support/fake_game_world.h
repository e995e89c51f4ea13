#pragma once
// Test support: the game as one character sees it, served by a FakeGameServer.
// Installs the pages the system reads and the player visits, all answered
// from one character record that the afterlife page changes:
//
//   "/api.php"             the status JSON (name, ascensions count, rollover, turns
//                          this run, last adventure)
//   "/charpane.php"        turns played, turns this run, rollover, form hash, name
//   "/charsheet.php"       ascensions and days played (total, this run)
//   "/main.php"            a game page naming the current ascension
//   "/afterlife.php"       GET: the valhalla page; a form post whose "pwd" is the
//                          form hash starts a new ascension (ascensions + 1, day 1,
//                          no turns this run) and redirects to "/main.php"; any
//                          other post answers a valhalla error page
//   "/newchatmessages.php" the chat text, headed by "<!--lasttime:" + the query's
//                          lasttime + "-->"; with redirectChat, a 302 to
//                          "/chatlines.php" with the same query, which answers it
//   "/submitnewchat.php"   "said: " + the "graf" field (query or form body)
//   "/favicon.ico"         bytes that are no text (NUL, high bytes)
//
//   FakeGameServer server;
//   FakeGameWorld world(server);
//   ... log in, play, post {"pwd", world.character().pwd} to "/afterlife.php" ...
//   EXPECT_EQ(world.character().ascensions, 7);
#include <memory>
#include <string>

#include "support/fake_game_server.h"
#include "support/form_fields.h"

namespace tamblor::testing {

struct FakeCharacter {
  std::string name = "Bob";
  int ascensions = 6;  // ascensions done: the current run is number ascensions + 1
  int daysTotal = 40;
  int daysThisRun = 3;
  int turnsPlayed = 1234;
  int turnsThisRun = 40;
  long rollover = 1700000000;
  std::string pwd = "0123abcd4567ef";  // the form hash, lower-case hex
  // The status's "lastadv": where the character spent its last turn.
  std::string lastAdventureName = "The Sleepy Meadow";
  std::string lastAdventureLink = "adventure.php?snarfblat=1";
};

// The routes share the world's state with the object, so a request that
// the fake server answers after the object has gone is still answered.
class FakeGameWorld {
 public:
  explicit FakeGameWorld(FakeGameServer& server, FakeCharacter character = {});
  FakeGameWorld(const FakeGameWorld&) = delete;
  FakeGameWorld& operator=(const FakeGameWorld&) = delete;

  FakeCharacter character() const;
  // The text of the chat answers after their "lasttime" head.
  void setChatText(std::string text);
  void redirectChat(bool redirect);
  // One turn spent adventuring: turns played and turns this run go up by
  // one, and the zone becomes the last adventure.
  void spendTurn(std::string zoneName, std::string zoneLink);

  // The page texts as the game answers them now.
  std::string statusText() const;
  std::string charpaneText() const;
  std::string charsheetText() const;
  std::string mainPageText() const;
  static std::string valhallaText();
  static std::string faviconBytes();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tamblor::testing
