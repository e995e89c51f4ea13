#pragma once
// Test support: the game's pages as a browser plays them, on top of a
// FakeGameWorld, served by a FakeGameServer:
//
//   "/", "/login.php"   the login page: a form whose inline script, as the
//                       game's does, sends the hash of the challenge and the
//                       password in "secure" and the "password" field empty
//   "/login.php" post   an empty "password", the character's name and the right
//                       hash: a 302 to "/game.php" setting the session cookie;
//                       anything else: the login page again with a notice
//   "/game.php"         a frameset of the character pane (frame "charpane",
//                       the world's "/charpane.php") and the main pane
//                       (frame "mainpane", "/main.php")
//   "/main.php"         the world's main page with links into the zones and
//                       a script that polls "/newchatmessages.php" with fetch
//                       and shows each answer in its element "chat"
//   "/adventure.php"    spends a turn in the zone of its "snarfblat" and
//                       links into the zones and back to "/main.php"
//   "/actionbar.php"    the settings storage (FakeSettingsStorage), which a
//                       login reads
//
// Every other path, the world's pages included, sends a request without the
// session cookie to "/login.php", as the game does before a login; only the
// login page and "/favicon.ico" need none.
//
//   FakeGameServer server;
//   FakeGameSite site(server);
//   ... a browser logs in with site.world().character().name and site.password() ...
#include <memory>
#include <string>

#include "support/fake_game_server.h"
#include "support/fake_game_world.h"
#include "support/fake_settings_storage.h"

namespace tamblor::testing {

// The site owns its world and settings storage; the routes share them with the object, so a
// request that the fake server answers after the object has gone is still
// answered.
class FakeGameSite {
 public:
  explicit FakeGameSite(FakeGameServer& server, FakeCharacter character = {});
  FakeGameSite(const FakeGameSite&) = delete;
  FakeGameSite& operator=(const FakeGameSite&) = delete;

  FakeGameWorld& world();
  FakeSettingsStorage& settingsStorage();

  // The player's password, typed into the login form.
  std::string password() const;
  // How many login posts the site accepted.
  int acceptedLogins() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tamblor::testing
