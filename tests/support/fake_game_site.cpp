/*
 * Plays the game's pages to a browser that has to log in first. The gate sees whether a request
 * carries the session cookie and sends it to the login page if not; a login post with the right
 * name and hash hands that cookie out. After that, the main page and the adventure page are built
 * from the world, and a turn spent in a zone goes back into the world's character. The login
 * count, the world and the settings storage sit in one shared state that the route handlers keep
 * alive.
 */
#include "fake_game_site.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace tamblor::testing {
namespace {

// The login check needs this only as input to the hash, so a post that carries the password itself
// is turned down.
const std::string kPassword = "correct horse";
// Written into each login page and hashed again by login(), so page and check must use this same
// value.
const std::string kChallenge = "c4a11e9e";
// Kept as the whole "name=value" pair, because login() puts it into Set-Cookie as it is and
// carriesCookie() compares it with a whole Cookie entry.
const std::string kSessionCookie = "PHPSESSID=browsersession5";

// The hash the login page's script computes: 32-bit FNV-1a over the bytes,
// in eight lower-case hex digits. Small enough to write again in a few lines
// of the page's script.
std::string fnv1aHex(const std::string& text) {
  // Empty text skips the loop and gives this start value, "811c9dc5".
  std::uint32_t hash = 0x811c9dc5u;
  // The bytes are taken as unsigned: a negative char would be sign-extended and flip the upper 24
  // bits too, and the result would no longer match the page's script for text outside ASCII.
  for (unsigned char byte : text) {
    hash ^= byte;
    // The product wraps modulo 2^32, which the script gets with Math.imul and ">>> 0". Change one
    // side only and no login succeeds.
    hash *= 0x01000193u;
  }
  // Eight digits and the closing NUL. "%08x" keeps leading zeros, as padStart does in the script.
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", hash);
  return digits;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether one entry of the request's Cookie header is exactly the cookie
// ("name=value").
bool carriesCookie(const RecordedRequest& request, const std::string& cookie) {
  // A request without a Cookie header gives an empty text, so the loop never runs and the answer
  // is false.
  const std::string header = request.header("Cookie").value_or("");
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::size_t first = header.find_first_not_of(' ', start);
    // For "a=1; PHPSESSID=browsersession5" the second entry starts at 4, its first non-blank is at
    // 5, and the rest equals the cookie. A blank entry has first at or past end and is skipped.
    // Comparing the whole entry keeps a longer value with the same beginning from matching.
    if (first < end && header.substr(first, end - first) == cookie) return true;
    start = end + 1;
  }
  return false;
}

const char* const kZoneNames[] = {"The Sleepy Meadow", "The Whispering Caves", "The Old Lighthouse"};
// Must equal the number of entries in kZoneNames, since zoneLinks() and zoneName() index the array
// up to it.
constexpr int kZones = 3;

// The zone of a "snarfblat" number: its name ("" for no zone).
std::string zoneName(int zone) { return zone >= 1 && zone <= kZones ? kZoneNames[zone - 1] : ""; }

std::string zoneLinks() {
  std::string links;
  // Zone numbers start at 1 and array indexes at 0: zone 2 gets the id "zone-2", the link
  // "adventure.php?snarfblat=2" and the name at index 1.
  for (int zone = 1; zone <= kZones; ++zone) {
    std::string number = std::to_string(zone);
    links += " <a id=\"zone-" + number + "\" href=\"adventure.php?snarfblat=" + number + "\">" +
             kZoneNames[zone - 1] + "</a>";
  }
  return links;
}

const std::string kFrameset =
    "<html><head><title>The Game</title></head>\n"
    "<frameset cols=\"200,*\">\n"
    "<frame name=\"charpane\" src=\"charpane.php\">\n"
    "<frame name=\"mainpane\" src=\"main.php\">\n"
    "</frameset></html>";

// Polls the chat as the game's chat pane does, and shows each answer.
const std::string kChatPoll =
    "<div id=\"chat\">no chat yet</div>\n"
    "<script>\n"
    "let polls = 0;\n"
    "async function pollChat() {\n"
    "  polls += 1;\n"
    "  try {\n"
    "    const answer = await fetch('newchatmessages.php?lasttime=' + polls);\n"
    "    document.getElementById('chat').innerHTML = await answer.text();\n"
    "  } catch (error) {\n"
    "    document.getElementById('chat').textContent = 'chat unreachable: ' + error;\n"
    "  }\n"
    "  setTimeout(pollChat, 400);\n"
    "}\n"
    "pollChat();\n"
    "</script>\n";

}  // namespace

// The mutex guards acceptedLogins alone; the world and the storage lock their own state.
struct FakeGameSite::State {
  // Building the two members already registers their routes on the server, the world's first, as
  // members are initialised in the order of their declaration.
  explicit State(FakeGameServer& server, FakeCharacter character)
      : world(server, std::move(character)), settingsStorage(server) {}

  FakeGameWorld world;
  FakeSettingsStorage settingsStorage;
  mutable std::mutex mutex;
  int acceptedLogins = 0;

  // The submit listener runs before the browser gathers the fields, and it must hash the password
  // before it clears it. It hashes challenge, colon and password, the same text login() builds. If
  // the script did not run, the typed password would be posted and login() would refuse it.
  std::string loginPage(const std::string& notice) const {
    return "<html><head><title>The Game: log in</title></head><body>\n"
           "<p id=\"notice\">" + notice + "</p>\n"
           "<form name=\"login\" action=\"login.php\" method=\"post\">\n"
           "<input type=\"hidden\" name=\"challenge\" value=\"" + kChallenge + "\">\n"
           "<input type=\"hidden\" name=\"secure\" value=\"\">\n"
           "<p>Name: <input type=\"text\" name=\"loginname\" id=\"loginname\" autocomplete=\"username\"></p>\n"
           "<p>Password: <input type=\"password\" name=\"password\" id=\"password\" autocomplete=\"current-password\"></p>\n"
           "<p><input type=\"submit\" id=\"login\" value=\"Log in\"></p>\n"
           "</form>\n"
           "<script>\n"
           "// Only the hash of the challenge and the password leaves the browser.\n"
           "function loginHash(text) {\n"
           "  let hash = 0x811c9dc5;\n"
           "  for (const byte of new TextEncoder().encode(text)) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;\n"
           "  return hash.toString(16).padStart(8, '0');\n"
           "}\n"
           "document.forms.login.addEventListener('submit', function () {\n"
           "  this.secure.value = loginHash(this.challenge.value + ':' + this.password.value);\n"
           "  this.password.value = '';\n"
           "});\n"
           "</script>\n"
           "</body></html>";
  }

  FakeAnswer login(const RecordedRequest& request) {
    if (request.method != "POST") return FakeAnswer::ok(loginPage(""));
    // The added "&" at both ends let one search find the empty field anywhere:
    // "loginname=bob&password=" becomes "&loginname=bob&password=&". A post with no password field
    // at all is refused as well.
    const bool emptyPassword = ("&" + request.body + "&").find("&password=&") != std::string::npos;
    if (!emptyPassword) return FakeAnswer::ok(loginPage("Send the password as its hash."));
    // The name may be typed in any case, but the hash must match exactly, in lower-case digits.
    if (!sameIgnoringCase(formField(request.body, "loginname"), world.character().name) ||
        formField(request.body, "secure") != fnv1aHex(kChallenge + ":" + kPassword)) {
      return FakeAnswer::ok(loginPage("Wrong name or password."));
    }
    {
      // Server handlers and acceptedLogins() may run on different threads, so the count changes
      // under the lock, which is released before the answer is built.
      std::lock_guard<std::mutex> lock(mutex);
      ++acceptedLogins;
    }
    return FakeAnswer::redirect("/game.php").withHeader("Set-Cookie", kSessionCookie + "; path=/");
  }

  std::string mainPage() const {
    std::string page = world.mainPageText();
    const std::string end = "</body></html>";
    // The links and the chat script go in before the last closing tags. If the world's page has
    // none, they go at the end, and page.substr(at) is then empty.
    std::size_t at = page.rfind(end);
    if (at == std::string::npos) at = page.size();
    return page.substr(0, at) + "\n<p>Go adventuring:" + zoneLinks() + "</p>\n" + kChatPoll + page.substr(at);
  }

  FakeAnswer adventure(const RecordedRequest& request) {
    // A missing or non-numeric "snarfblat" becomes 0, which is no zone and so takes the branch
    // that spends no turn.
    const int zone = std::atoi(formField(request.query(), "snarfblat").c_str());
    const std::string name = zoneName(zone);
    if (name.empty()) {
      return FakeAnswer::ok("<html><body>You can't get there from here. <a id=\"main-map\" href=\"main.php\">"
                            "Back to the main map</a></body></html>");
    }
    // The link is built from the parsed number, not copied from the request: "snarfblat=02" is
    // kept as "adventure.php?snarfblat=2".
    world.spendTurn(name, "adventure.php?snarfblat=" + std::to_string(zone));
    return FakeAnswer::ok("<html><body><p>You spend a turn in <b>" + name + "</b>.</p>\n<p>Go on:" + zoneLinks() +
                          " <a id=\"main-map\" href=\"main.php\">Back to the main map</a></p></body></html>");
  }
};

FakeGameSite::FakeGameSite(FakeGameServer& server, FakeCharacter character)
    : state_(std::make_shared<State>(server, std::move(character))) {
  // The handlers copy this local pointer. Capturing state_ itself would capture "this" and tie
  // them to the life of the site object.
  auto state = state_;
  // Shows the form whatever the method; its action sends the post to "/login.php", where it is
  // checked.
  server.route("/", [state](const RecordedRequest&) { return FakeAnswer::ok(state->loginPage("")); });
  server.route("/login.php", [state](const RecordedRequest& request) { return state->login(request); });
  server.route("/game.php", FakeAnswer::ok(kFrameset));
  // The world has registered a "/main.php" of its own by now; this one wraps that page's text with
  // the zone links and the chat script.
  server.route("/main.php", [state](const RecordedRequest&) { return FakeAnswer::ok(state->mainPage()); });
  server.route("/adventure.php", [state](const RecordedRequest& request) { return state->adventure(request); });
  server.gate([](const RecordedRequest& request) -> std::optional<FakeAnswer> {
    const std::string path = request.path();
    // The login page has to pass without a cookie, or the redirect below would lead back to itself
    // for ever. An empty optional lets the request go on to its route.
    if (path == "/" || path == "/login.php" || path == "/favicon.ico") return std::nullopt;
    if (carriesCookie(request, kSessionCookie)) return std::nullopt;
    return FakeAnswer::redirect("/login.php");
  });
}

// The reference points into the shared state, so a change made through it shows in the next page
// served.
FakeGameWorld& FakeGameSite::world() { return state_->world; }
FakeSettingsStorage& FakeGameSite::settingsStorage() { return state_->settingsStorage; }

std::string FakeGameSite::password() const { return kPassword; }

int FakeGameSite::acceptedLogins() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->acceptedLogins;
}

}  // namespace tamblor::testing
