#include "foundation/secrets.h"

#include <gtest/gtest.h>

namespace tamblor {
namespace {

TEST(Secrets, MaskedCookie) {
  EXPECT_EQ(maskedCookie("PHPSESSID=abc123; appserver=www2; flag"), "PHPSESSID=...; appserver=...; ...");
  EXPECT_EQ(maskedCookie(""), "");
  EXPECT_EQ(maskedCookie("a=b=c;"), "a=...;");
  EXPECT_EQ(maskedCookie(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(maskedCookie(std::optional<std::string>("PHPSESSID=x")), "PHPSESSID=...");
}

TEST(Secrets, FormParams) {
  FormParams params = {{"loginname", "Player"}, {"password", "hunter2"}, {"secure", "1"}, {"pwd", "f00"},
                       {"which", "2"}};
  EXPECT_EQ(maskFormParams("/login.php", params),
            (FormParams{{"loginname", "Player"}, {"password", "..."}, {"secure", "..."}, {"pwd", "..."},
                        {"which", "..."}}));
  EXPECT_EQ(maskFormParams("/inv_use.php", params),
            (FormParams{{"loginname", "Player"}, {"password", "..."}, {"secure", "1"}, {"pwd", "..."},
                        {"which", "2"}}));
  EXPECT_EQ(maskFormParams("/a.php", OptFormParams()), std::nullopt);
}

TEST(Secrets, StoredSettingsDocumentShowsItsLengthOnly) {
  FormParams store = {{"action", "set"}, {"for", "tamblor x"}, {"format", "json"}, {"bar", R"({"a":"fromList []"})"}};
  EXPECT_EQ(maskFormParams("/actionbar.php", store),
            (FormParams{{"action", "set"}, {"for", "tamblor x"}, {"format", "json"}, {"bar", "<19 bytes>"}}));
  EXPECT_EQ(maskFormParams("/main.php", store), store);
  EXPECT_EQ(maskFormParams("/actionbar.php", FormParams{{"Bar", "x"}}), (FormParams{{"Bar", "x"}}));
}

TEST(Secrets, QueryStrings) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"/inv_use.php?pwd=0f3e&which=3", "/inv_use.php?pwd=...&which=3"},
      {"pwd=abc", "pwd=..."},
      {"x=1&password=s3cret#frag", "x=1&password=...#frag"},
      {"a.php?xpwd=1&pwd=", "a.php?xpwd=1&pwd="},
      {R"(("/a.php?pwd=ab",Nothing))", R"(("/a.php?pwd=...",Nothing))"},
      {"/a.php?mypwd=1", "/a.php?mypwd=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskQuerySecrets(c.text), c.masked) << c.text;
  EXPECT_EQ(maskedUriText(mkUri("http://u:pw@host/a.php?pwd=123&b=2")), "http://u:...@host/a.php?pwd=...&b=2");
  EXPECT_EQ(maskedUri(mkUri("/a.php")), mkUri("/a.php"));
}

TEST(Secrets, RequestSecretValuesInFreeText) {
  // The form hash and the session cookie of the request, wherever a script's
  // message quotes them; short values and ordinary fields stay.
  FormParams params{{"pwd", "0123abcd4567ef"}, {"graf", "hello there"}, {"password", "abc"}};
  auto secrets = requestSecretValues("/newchatmessages.php", params,
                                     std::string("PHPSESSID=sess1on42; a=1; lone-entry-value"));
  EXPECT_EQ(secrets, (std::vector<std::string>{"0123abcd4567ef", "sess1on42", "lone-entry-value"}));
  EXPECT_TRUE(requestSecretValues("/a.php", {}, std::nullopt).empty());

  EXPECT_EQ(maskSecretValues("bad (\"pwd\",\"0123abcd4567ef\") for sess1on42 at line 1", secrets),
            "bad (\"pwd\",\"...\") for ... at line 1");
  // The longer value is masked whole even when it holds a shorter one.
  EXPECT_EQ(maskSecretValues("xx secretvalue-long yy", {"secret", "secretvalue-long"}), "xx ... yy");
  // The query fields are masked too.
  EXPECT_EQ(maskSecretValues("/a.php?pwd=ff00", {}), "/a.php?pwd=...");
  EXPECT_EQ(maskSecretValues("", {"abcd"}), "");
}

// The game reads a field's name after form decoding, and some servers take
// ";" as a separator: every way of writing a secret field is masked.
TEST(Secrets, SecretFieldsHoweverWritten) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"/a.php?PWD=0f3e&x=1", "/a.php?PWD=...&x=1"},
      {"/a.php?%70wd=0f3e&x=1", "/a.php?%70wd=...&x=1"},
      {"/a.php?%50%57%44=0f3e", "/a.php?%50%57%44=..."},
      {"/a.php?x=1;pwd=0f3e;y=2", "/a.php?x=1;pwd=...;y=2"},
      {"/a.php?newpassword=n3w&oldpassword=0ld", "/a.php?newpassword=...&oldpassword=..."},
      {"/a.php?Old+Password=0ld", "/a.php?Old+Password=..."},
      {"/a.php?pwdx=1&passwor=2", "/a.php?pwdx=1&passwor=2"},
      {"GET /inv_use.php?pwd=0f3e&x=a|b HTTP/1.1", "GET /inv_use.php?pwd=...&x=a|b HTTP/1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskQuerySecrets(c.text), c.masked) << c.text;

  for (const char* name : {"pwd", "PWD", "Pwd", "password", "newpassword", "OldPassword", "x;pwd", "a;newPassword"}) {
    EXPECT_TRUE(isSecretFieldName(name)) << name;
  }
  for (const char* name : {"pwdhash", "xpwd", "pass", "pwd;x", ""}) EXPECT_FALSE(isSecretFieldName(name)) << name;

  // Decoded form fields: by name, and inside values after ";" or "&".
  FormParams params = {{"PWD", "0f3e"},      {"newpassword", "n3w"}, {"x;pwd", "0f3e"},
                       {"x", "1;pwd=0f3e"},  {"y", "a&Password=s3"}, {"z", "pwd=keep: not a field of its own"}};
  EXPECT_EQ(maskFormParams("/a.php", params),
            (FormParams{{"PWD", "..."},
                        {"newpassword", "..."},
                        {"x;pwd", "..."},
                        {"x", "1;pwd=..."},
                        {"y", "a&Password=..."},
                        {"z", "pwd=keep: not a field of its own"}}));
}

TEST(Secrets, JsonMembers) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {R"({"pwd":"0f3e","name":"Bob"})", R"({"pwd":"...","name":"Bob"})"},
      {R"({"status":{"pwd" : "0f3e"}, "PWD":12, "x":"pwd"})", R"({"status":{"pwd" : "..."}, "PWD":..., "x":"pwd"})"},
      {R"({"name":"Bob","pwd":"0f3e)", R"({"name":"Bob","pwd":"...)"},  // cut short
      {R"({"pwd":"0f3e"})", R"({"pwd":"..."})"},
      {R"({"pwd":{"a":1}, "newpassword":"n\"3w"})", R"({"pwd":{"a":1}, "newpassword":"..."})"},
      {R"(<a href="x.php?pwd=0f3e">)", R"(<a href="x.php?pwd=...">)"},
      {"not json at all", "not json at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskJsonSecrets(c.text), c.masked) << c.text;
}

TEST(Secrets, LongValuesAreShortenedForTheLogs) {
  const std::string big(3000, 'v');
  const std::string shown = big.substr(0, kLoggedValueLimit) + "\xE2\x80\xA6 (1976 bytes)";
  EXPECT_EQ(loggedValue(big), shown);
  EXPECT_EQ(loggedValue(std::string(kLoggedValueLimit, 'v')), std::string(kLoggedValueLimit, 'v'));
  EXPECT_EQ(loggedParams("/a.php", FormParams{{"a", big}, {"pwd", big}, {big, "1"}}),
            (FormParams{{"a", shown}, {"pwd", "..."}, {shown, "1"}}));
  EXPECT_EQ(loggedParams("/a.php", OptFormParams()), std::nullopt);
  Uri uri = mkUri("/a.php?x=" + big + "&pwd=0f3e;y=" + big + "&z=1");
  EXPECT_EQ(loggedUriText(uri), "/a.php?x=" + shown + "&pwd=...;y=" + shown + "&z=1");
  EXPECT_EQ(loggedUriText(mkUri("/a.php?b=2")), "/a.php?b=2");
  EXPECT_EQ(loggedQuery("flag&" + big), "flag&" + shown);
}

}  // namespace
}  // namespace tamblor
