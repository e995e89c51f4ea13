/*
 * Serves the game's pages for one character from a single record behind a mutex. Pages that only
 * read take a copy of the record and build their text from it without the lock, while the
 * afterlife post and spendTurn() change several fields under one lock. The chat text and the chat
 * redirect switch share that mutex but are apart from the character. Handlers and object hold the
 * same state, so what a test sets is what the next request sees.
 */
#include "fake_game_world.h"

#include <mutex>
#include <utility>

namespace tamblor::testing {

struct FakeGameWorld::State {
  // Not recursive: a method that holds it must not call snapshot() or chatLines(), which lock it
  // themselves.
  mutable std::mutex mutex;
  FakeCharacter character;
  std::string chatText = "<b>Alice</b>: hello";
  bool redirectChat = false;

  // Copying the whole record at once keeps a page from mixing values from before and after an
  // ascension or a turn.
  FakeCharacter snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return character;
  }

  // Counts and rollover are written as JSON strings, so the default character has
  // "ascensions":"6". The form hash is not part of this text; a client finds it in the character
  // pane.
  std::string statusText() const {
    FakeCharacter c = snapshot();
    return R"({"status":{"name":")" + c.name + R"(","ascensions":")" + std::to_string(c.ascensions) +
           R"(","rollover":")" + std::to_string(c.rollover) + R"(","turnsthisrun":")" +
           std::to_string(c.turnsThisRun) + R"(","lastadv":{"name":")" + c.lastAdventureName + R"(","link":")" +
           c.lastAdventureLink + R"("}},"inventory":{}})";
  }

  std::string charpaneText() const {
    FakeCharacter c = snapshot();
    return "<html><script>var turnsplayed = " + std::to_string(c.turnsPlayed) + ";\nvar turnsthisrun = " +
           std::to_string(c.turnsThisRun) + ";\nvar rollover = " + std::to_string(c.rollover) +
           ";\nvar pwdhash = \"" + c.pwd + "\";</script><a target=mainpane href=\"charsheet.php\"><b>" + c.name +
           "</b></a></html>";
  }

  std::string charsheetText() const {
    FakeCharacter c = snapshot();
    // A character in its first run has no ascension row and a single "Days Played:" row, so a
    // reader of this page has to cope with both shapes.
    if (c.ascensions == 0) {
      return "<table><tr><td align=right>Days Played:</td><td><b>" + std::to_string(c.daysThisRun) +
             "</b></td></tr></table>";
    }
    return "<table><tr><td><a href=\"ascensionhistory.php\">Ascensions:</a></td><td><b>" +
           std::to_string(c.ascensions) + "</b></td></tr><tr><td align=right>Days Played (total):</td><td><b>" +
           std::to_string(c.daysTotal) + "</b></td></tr><tr><td align=right>Days Played (this run):</td><td><b>" +
           std::to_string(c.daysThisRun) + "</b></td></tr></table>";
  }

  std::string mainPageText() const {
    FakeCharacter c = snapshot();
    // The record counts finished ascensions, so the default 6 gives "main page of ascension 7".
    return "<html><body>main page of ascension " + std::to_string(c.ascensions + 1) +
           "<div style='overflow: auto'><center><table><tr><td>main</td></tr></table></center></div></body></html>";
  }

  FakeAnswer afterlife(const RecordedRequest& request) {
    if (request.method != "POST") return FakeAnswer::ok(valhallaText());
    // Held from the check of the hash to the last change, so no reader sees a half-started run and
    // two posts at once count as two ascensions.
    std::lock_guard<std::mutex> lock(mutex);
    // The hash is read from the body only; one in the query does not count. A mismatch leaves the
    // record as it was.
    if (formField(request.body, "pwd") != character.pwd) {
      return FakeAnswer::ok("<html><body>valhalla: that did not work</body></html>");
    }
    // With the default character, ascensions go from 6 to 7, total days from 40 to 41, days of
    // this run from 3 to 1 and its turns from 40 to 0. turnsPlayed, the form hash and the last
    // adventure stay, so the same hash works for the next post too.
    ++character.ascensions;
    ++character.daysTotal;
    character.daysThisRun = 1;
    character.turnsThisRun = 0;
    return FakeAnswer::redirect("/main.php");
  }

  // With "lasttime=5" in the query the answer starts with "<!--lasttime:5-->", and the chat text
  // follows unchanged.
  std::string chatLines(const std::string& query) const {
    std::lock_guard<std::mutex> lock(mutex);
    return "<!--lasttime:" + formField(query, "lasttime") + "-->" + chatText;
  }

  FakeAnswer chatMessages(const RecordedRequest& request) const {
    std::string query = request.query();
    bool redirect;
    {
      std::lock_guard<std::mutex> lock(mutex);
      redirect = redirectChat;
    }
    // The query goes along unchanged, so "/chatlines.php" can put the same lasttime at the head of
    // its answer.
    if (redirect) return FakeAnswer::redirect("/chatlines.php?" + query);
    return FakeAnswer::ok(chatLines(query));
  }
};

FakeGameWorld::FakeGameWorld(FakeGameServer& server, FakeCharacter character) : state_(std::make_shared<State>()) {
  // Filled in before the first route is registered: no handler shares the state yet, so no lock is
  // needed and no request can meet the default record.
  state_->character = std::move(character);
  auto state = state_;
  server.route("/api.php", [state](const RecordedRequest&) { return FakeAnswer::ok(state->statusText()); });
  server.route("/charpane.php", [state](const RecordedRequest&) { return FakeAnswer::ok(state->charpaneText()); });
  server.route("/charsheet.php", [state](const RecordedRequest&) { return FakeAnswer::ok(state->charsheetText()); });
  server.route("/main.php", [state](const RecordedRequest&) { return FakeAnswer::ok(state->mainPageText()); });
  server.route("/afterlife.php", [state](const RecordedRequest& request) { return state->afterlife(request); });
  server.route("/newchatmessages.php",
               [state](const RecordedRequest& request) { return state->chatMessages(request); });
  server.route("/chatlines.php", [state](const RecordedRequest& request) {
    return FakeAnswer::ok(state->chatLines(request.query()));
  });
  server.route("/submitnewchat.php", [](const RecordedRequest& request) {
    std::string graf = formField(request.query(), "graf");
    // The query comes first; the body is read only when the query gives no text.
    if (graf.empty()) graf = formField(request.body, "graf");
    return FakeAnswer::ok("said: " + graf);
  });
  server.route("/favicon.ico", FakeAnswer::ok(faviconBytes()).withHeader("Content-Type", "image/x-icon"));
}

// A copy of this moment: call it again after an ascension or a turn to see the new numbers.
FakeCharacter FakeGameWorld::character() const { return state_->snapshot(); }

void FakeGameWorld::setChatText(std::string text) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->chatText = std::move(text);
}

// Takes effect from the next chat request; "/chatlines.php" answers directly either way.
void FakeGameWorld::redirectChat(bool redirect) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->redirectChat = redirect;
}

// Both counters and the last adventure change under one lock, so the status never shows a new zone
// with the old turn count. Name and link are stored as given, and the day counts do not move.
void FakeGameWorld::spendTurn(std::string zoneName, std::string zoneLink) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->character.turnsPlayed;
  ++state_->character.turnsThisRun;
  state_->character.lastAdventureName = std::move(zoneName);
  state_->character.lastAdventureLink = std::move(zoneLink);
}

std::string FakeGameWorld::statusText() const { return state_->statusText(); }
std::string FakeGameWorld::charpaneText() const { return state_->charpaneText(); }
std::string FakeGameWorld::charsheetText() const { return state_->charsheetText(); }
std::string FakeGameWorld::mainPageText() const { return state_->mainPageText(); }

std::string FakeGameWorld::valhallaText() { return "<html><body>valhalla</body></html>"; }

// The length is given because the bytes begin with a NUL: without it the string would end there
// and be empty.
std::string FakeGameWorld::faviconBytes() { return std::string("\x00\x01\x00icon\xff\xfe\r\n\x89PNG", 15); }

}  // namespace tamblor::testing
