#pragma once
// Test support: the routes a fake game server needs so that players can log
// in through the real binary, one after the other in the same browser
// session, and play; and the browser requests to do so.
//
//   FakeLogins logins(game_);                  // Bob, ascension 7, by default
//   logins.add({"Alice", 2, "feedface0042"});
//   postForm(port, host, "/login.php", FakeLogins::loginBody("alice"));
//   getPage(port, host, "/main.php", FakeLogins::cookie());
//
// The login answers with the game's session cookie (the same one for every
// login, as a browser that logs in again keeps its session) and, from then
// on, the status API and the character pane name the character of the last
// login. The status and the pane carry the character's form hash. The
// settings storage that the login reads is served too (empty).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/browser_client.h"
#include "support/fake_game_server.h"
#include "support/fake_settings_storage.h"

namespace tamblor::testing {

struct LoginCharacter {
  std::string name;
  int ascensions = 6;  // the game's count; the current run is this + 1
  std::string formHash;
};

class FakeLogins {
 public:
  static constexpr const char* kGameSession = "e2esession42";
  static constexpr const char* kLoginHash = "5ec2e7ha5h";

  explicit FakeLogins(FakeGameServer& game) : current_(std::make_shared<Current>()), settings_(game) {
    add({"Bob", 6, "0123abcd4567ef"});
    auto current = current_;
    game.route("/login.php", [current](const RecordedRequest& request) {
      std::lock_guard<std::mutex> lock(current->mutex);
      for (const auto& [login, character] : current->characters) {
        if (request.body.find("loginname=" + login + "&") != std::string::npos) current->name = character.name;
      }
      return FakeAnswer::redirect("/game.php")
          .withHeader("Set-Cookie", std::string("PHPSESSID=") + kGameSession + "; path=/");
    });
    game.route("/game.php", FakeAnswer::ok("<html>frames</html>"));
    game.route("/api.php", [current](const RecordedRequest&) { return FakeAnswer::ok(current->status()); });
    game.route("/charpane.php", [current](const RecordedRequest&) { return FakeAnswer::ok(current->pane()); });
    game.route("/charsheet.php", [current](const RecordedRequest&) { return FakeAnswer::ok(current->sheet()); });
    game.route("/main.php", FakeAnswer::ok(kGamePage));
  }

  // The status API answers this text instead of the character's status
  // (nullopt: the status again).
  void answerStatusWith(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(current_->mutex);
    current_->statusOverride = std::move(text);
  }

  // Adds a character that logs in with its name in lower case.
  void add(const LoginCharacter& character) {
    std::lock_guard<std::mutex> lock(current_->mutex);
    current_->characters[lowered(character.name)] = character;
  }

  // The form of a hash-based login for the login name.
  static std::string loginBody(const std::string& login) {
    return "loginname=" + login + "&password=&secure=" + kLoginHash + "&challenge=c4a11e";
  }
  static std::string cookie() { return std::string("Cookie: PHPSESSID=") + kGameSession + "\r\n"; }

  static constexpr const char* kGamePage =
      "<html><body>top<div style='overflow: auto'><center><table><tr><td>adventure</td></tr></table></center>"
      "</div></body></html>";

 private:
  static std::string lowered(std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
  }

  struct Current {
    std::mutex mutex;
    std::map<std::string, LoginCharacter> characters;
    std::string name = "Bob";
    std::optional<std::string> statusOverride;

    LoginCharacter character() {
      std::lock_guard<std::mutex> lock(mutex);
      return characters[lowered(name)];
    }
    std::string status() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (statusOverride) return *statusOverride;
      }
      LoginCharacter c = character();
      return R"({"status":{"name":")" + c.name + R"(","ascensions":")" + std::to_string(c.ascensions) +
             R"(","rollover":"1700000000"},"pwd":")" + c.formHash + R"(","inventory":{"1":"2"}})";
    }
    std::string pane() {
      LoginCharacter c = character();
      return "<html><script>var turnsplayed = 1,234;\nvar turnsthisrun = 40;\nvar rollover = 1700000000;\n"
             "var pwdhash = \"" + c.formHash + "\";</script><a target=mainpane href=\"charsheet.php\"><b>" + c.name +
             "</b></a></html>";
    }
    std::string sheet() {
      LoginCharacter c = character();
      return "<table><tr><td><a href=\"x\">Ascensions:</a></td><td><b>" + std::to_string(c.ascensions) +
             "</b></td></tr><tr><td align=right>Days Played:</td><td><b>3</b></td></tr></table>";
    }
  };
  std::shared_ptr<Current> current_;
  FakeSettingsStorage settings_;
};

// A form post and a GET with extra header lines (each ended by CR LF).
inline std::string postForm(int port, const std::string& host, const std::string& target, const std::string& body,
                            const std::string& extraHeaders = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return sendRawRequest(port,
                        "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders +
                            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        timeout);
}
inline std::string getPage(int port, const std::string& host, const std::string& target,
                           const std::string& extraHeaders = "",
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return sendRawRequest(port, getRequest(target, host, extraHeaders), timeout);
}

}  // namespace tamblor::testing
