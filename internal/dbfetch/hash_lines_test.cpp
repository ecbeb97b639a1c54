#include "internal/dbfetch/hash_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace dbfetch {
namespace {

TEST(CountHashLinesTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    int64_t count;
  } cases[] = {
      {"empty", "", 0},
      {"one line, no line feed", "abc", 1},
      {"final line feed adds no hash", "abc\n", 1},
      {"header, blank, two hashes, CR LF", "# header\r\n\r\nabc\r\ndef\r\n", 2},
      {"indented comment", "   # x", 0},
      {"hash sign later in the line", "x # y", 1},
      {"white space only", " \t\v\f\r\n\n", 0},
      {"NBSP and NEL are white space",
       "\xc2\xa0\xc2\x85# c\n\xc2\xa0"
       "abc\n",
       1},
      {"ideographic space before a comment", "\xe3\x80\x80# c\n", 0},
      {"invalid UTF-8 counts", "\xc2\n\xff\n", 2},
      {"lone C2 before a hash sign", "\xc2#\n", 1},
      {"an overlong space is no space", "\xc0\xa0# c\n\xe0\x80\xa0# c\n", 2},
      {"a cut four-byte sequence counts", "\xf0\x9f\x98\n\xf0\x9f\x98\x80\n", 2},
      {"many lines", "a\nb\nc\n#d\ne", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountHashLines(c.text), c.count) << c.name;
    // The same text in pieces of every size gives the same count.
    for (size_t piece = 1; piece <= c.text.size(); ++piece) {
      HashLineCounter counter;
      for (size_t at = 0; at < c.text.size(); at += piece)
        counter.Feed(std::string_view(c.text).substr(at, piece));
      EXPECT_EQ(counter.Finish(), c.count) << c.name << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace dbfetch
