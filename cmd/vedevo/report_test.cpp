#include "cmd/vedevo/report.h"

#include <gtest/gtest.h>

namespace vedevo {
namespace {

TEST(PrintableTest, Table) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"daily.hdb", "daily.hdb"},
      {"病毒.hdb", "病毒.hdb"},
      {"caf\xc3\xa9.ndb", "caf\xc3\xa9.ndb"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      // C1 controls, written in UTF-8 or as a raw byte.
      {"x\xc2\x9b"
       "31mred",
       "x\\u{9b}31mred"},
      {"x\x9b"
       "31mred",
       "x\\x9b31mred"},
      {"\xc2\x85", "\\u{85}"},
      // Bidirectional overrides and isolates reorder what is shown.
      {"evil\xe2\x80\xae"
       "bdh.exe",
       "evil\\u{202e}bdh.exe"},
      {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\u{202a}\\u{2066}\\u{2069}"},
      {"\xe2\x80\x8e", "\xe2\x80\x8e"},  // a mark, not an override: shown
      // Bytes that are not UTF-8: cut, overlong, surrogate, out of range.
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xe6\xaf", "\\xe6\\xaf"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.shown;
}

// The one redactor for texts from curl and from servers: the password of
// anything URL-shaped, whatever its scheme and whatever it holds, and each
// secret in every spelling a server could echo it in.
TEST(RedactSecretsTest, Table) {
  const std::vector<std::string> key = {"k3y/With+Sl%sh"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string shown;
  } cases[] = {
      {"curl's text for a proxy it cannot parse",
       "Unsupported proxy syntax in 'http://user:S3cret/Pw@127.0.0.1:18080'",
       {},
       "Unsupported proxy syntax in 'http://user:***@127.0.0.1:18080'"},
      {"a '#' in the password",
       "in 'http://user:S3c#ret@127.0.0.1:18080'",
       {},
       "in 'http://user:***@127.0.0.1:18080'"},
      {"a space in the password",
       "in 'http://user:S3 cret@127.0.0.1:18080'",
       {},
       "in 'http://user:***@127.0.0.1:18080'"},
      {"an unknown scheme",
       "Unsupported proxy scheme for 'socks9://user:S3cret@127.0.0.1:18080'",
       {},
       "Unsupported proxy scheme for 'socks9://user:***@127.0.0.1:18080'"},
      {"two addresses, one in double quotes",
       "Get \"https://u:pw@mirror/x\": see http://a:b@c/d and more",
       {},
       "Get \"https://u:***@mirror/x\": see http://a:***@c/d and more"},
      {"an address within an address",
       "to https://mirror/go?next=http://u:pw@other/x",
       {},
       "to https://mirror/go?next=http://u:***@other/x"},
      {"a user without a password", "at https://user@mirror/x", {}, "at https://user@mirror/x"},
      {"an '@' in the path", "at https://mirror:8443/a@b", {}, "at https://mirror:8443/a@b"},
      {"an '@' in the query", "at https://mirror/x?q=a:b@c", {}, "at https://mirror/x?q=a:b@c"},
      {"no address", "Could not resolve host: mirror", {}, "Could not resolve host: mirror"},
      {"the key as it is", "key k3y/With+Sl%sh!", key, "key ***!"},
      {"upper-case escapes", "/exports/k3y%2FWith%2BSl%25sh/x", key, "/exports/***/x"},
      {"lower-case escapes", "/exports/k3y%2fWith%2bSl%25sh/x", key, "/exports/***/x"},
      {"every character escaped", "%6b%33%79%2f%57%69%74%68%2b%53%6c%25%73%68", key, "***"},
      {"escaped in JSON", "{\"key\": \"k3y\\/With\\u002bSl%sh\"}", key, "{\"key\": \"***\"}"},
      {"twice", "k3y/With+Sl%shk3y%2fWith+Sl%sh", key, "******"},
      {"a near miss", "k3y/With+Sl%s", key, "k3y/With+Sl%s"},
      {"a key within an address", "https://mb-api.abuse.ch/v2/files/exports/k3y%2fWith%2bSl%25sh/a.zip", key,
       "https://mb-api.abuse.ch/v2/files/exports/***/a.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.text, c.secrets), c.shown) << c.name;
}

}  // namespace
}  // namespace vedevo
