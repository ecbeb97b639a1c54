/*
 * Checks DecodeUTF8 from two sides. A table pins the code point and the reported length at the
 * edges of each sequence form and for malformed input. Exhaustive loops then encode the code
 * points with an encoder written out here, independent of the decoder, and count which two-byte
 * strings decode at all.
 */
#include "internal/dbfetch/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace dbfetch {
namespace {

TEST(DecodeUTF8Test, Table) {
  struct Case {
    const char* name;
    // A std::string, since a NUL byte given as a plain literal would end the text and make that
    // row empty.
    std::string bytes;
    int32_t code_point;  // -1: not well formed
    size_t length;       // the sequence's, or the maximal subpart's
  } cases[] = {
      {"empty", "", -1, 0},
      {"ASCII", "a", 'a', 1},
      {"NUL", std::string(1, '\0'), 0, 1},
      {"DEL", "\x7f", 0x7f, 1},
      {"two bytes, lowest", "\xc2\x80", 0x80, 2},
      {"two bytes, highest", "\xdf\xbf", 0x7ff, 2},
      {"three bytes, lowest", "\xe0\xa0\x80", 0x800, 3},
      {"Chinese", "\xe7\x97\x85", 0x75c5, 3},
      {"last before the surrogates", "\xed\x9f\xbf", 0xd7ff, 3},
      {"first after the surrogates", "\xee\x80\x80", 0xe000, 3},
      {"four bytes, lowest", "\xf0\x90\x80\x80", 0x10000, 4},
      {"highest code point", "\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"only the first sequence", "\xc3\xa9xyz", 0xe9, 2},
      {"lone continuation byte", "\x80", -1, 1},
      {"C0 is always overlong", "\xc0\xaf", -1, 1},
      {"C1 is always overlong", "\xc1\xbf", -1, 1},
      {"overlong three bytes", "\xe0\x80\xaf", -1, 1},
      {"overlong four bytes", "\xf0\x80\x80\xaf", -1, 1},
      {"high surrogate", "\xed\xa0\x80", -1, 1},
      {"low surrogate", "\xed\xbf\xbf", -1, 1},
      {"past U+10FFFF", "\xf4\x90\x80\x80", -1, 1},
      {"F5 and up start nothing", "\xf5\x80\x80\x80", -1, 1},
      {"FF", "\xff", -1, 1},
      {"two bytes cut", "\xc3", -1, 1},
      {"three bytes cut after two", "\xe7\x97", -1, 2},
      {"four bytes cut after three", "\xf0\x9f\x98", -1, 3},
      {"ASCII where a continuation belongs", "\xe7\x41\x85", -1, 1},
      {"third byte wrong", "\xe7\x97\x41", -1, 2},
      {"fourth byte wrong", "\xf0\x9f\x98\xc0", -1, 3},
  };
  for (const Case& c : cases) {
    // No row expects 99, so a call that leaves the length unset fails, even for the empty input,
    // which expects 0.
    size_t length = 99;
    EXPECT_EQ(DecodeUTF8(c.bytes, &length), c.code_point) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
}

// Every code point encodes and decodes back; nothing else of up to two
// bytes decodes.
TEST(DecodeUTF8Test, AllCodePointsRoundTrip) {
  for (int32_t cp = 0; cp <= 0x10ffff; ++cp) {
    // Surrogates have no well-formed encoding: the decoder refuses 0xED followed by anything above
    // 0x9F.
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    std::string s;
    if (cp < 0x80) {
      s = std::string(1, static_cast<char>(cp));
    } else if (cp < 0x800) {
      s = {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
    } else if (cp < 0x10000) {
      // For example, 0x75c5 splits into 0x7, 0x17 and 0x05, giving E7 97 85, the table's Chinese
      // row.
      s = {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
           static_cast<char>(0x80 | (cp & 0x3f))};
    } else {
      s = {static_cast<char>(0xf0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
           static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
    }
    size_t length = 0;
    // ASSERT stops at the first bad code point instead of reporting up to a million.
    ASSERT_EQ(DecodeUTF8(s, &length), cp) << std::hex << cp;
    ASSERT_EQ(length, s.size()) << std::hex << cp;
  }
  int decoded = 0;
  // Starts at 0x80 because an ASCII first byte decodes alone, whatever follows it.
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0; b < 0x100; ++b) {
      const std::string s = {static_cast<char>(a), static_cast<char>(b)};
      size_t length = 0;
      if (DecodeUTF8(s, &length) >= 0) ++decoded;
    }
  }
  // Leads 0xC2 to 0xDF are 30, each with 64 continuation bytes: 1920. Longer forms are cut short
  // at two bytes and give -1.
  EXPECT_EQ(decoded, 0x800 - 0x80);  // the two-byte forms of U+0080 to U+07FF
}

}  // namespace
}  // namespace dbfetch
