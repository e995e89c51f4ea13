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

}  // namespace
}  // namespace tamblor
