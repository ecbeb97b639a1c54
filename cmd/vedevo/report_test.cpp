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

}  // namespace
}  // namespace vedevo
