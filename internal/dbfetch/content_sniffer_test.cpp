/*
 * Checks ContentSniffer and SniffContent through their public calls, with texts built in memory. A
 * table runs each text once whole and then cut into pieces, so state carried from one Feed to the
 * next has to lead to the same verdict and answer. Two further tests pin down the byte at which
 * Feed stops returning kUndecided, and how large an allocation a long JSON body may cause.
 * Sniffers are made anew for each run, since a verdict, once reached, stays.
 */
#include "internal/dbfetch/content_sniffer.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

#include <cstring>
#include <string>
#include <utility>

#include "testing/allocation_probe.h"

namespace dbfetch {
namespace {

using Verdict = ContentSniffer::Verdict;

// Each text gives its verdict and answer whole and in pieces of any size.
TEST(ContentSnifferTest, Table) {
  const std::string list = "# MalwareBazaar\r\n44d88612fea8a8f36de82e1278abb02f\r\n";
  // The text is a std::string because some rows hold a NUL. Those rows give a length or append the
  // NUL as a char, as a plain literal would end at it.
  struct Case {
    const char* name;
    std::string text;
    Verdict verdict;
    std::string answer;
  } cases[] = {
      {"a hash list", list, ContentSniffer::kText, ""},
      {"empty", "", ContentSniffer::kText, ""},
      {"white space only", " \t\r\n\v\f", ContentSniffer::kText, ""},
      {"one letter", "P", ContentSniffer::kText, ""},
      {"markup in a comment", "# <html>\nabc\n", ContentSniffer::kText, ""},
      {"a brace later in the list", "abc\n{\"error\":\"x\"}\n", ContentSniffer::kText, ""},
      {"HTML", "<!DOCTYPE html>\n<html><body>Blocked</body></html>\n", ContentSniffer::kMarkup, ""},
      {"XML after a byte order mark", "\xef\xbb\xbf\r\n  <?xml version=\"1.0\"?><Error/>",
       ContentSniffer::kMarkup, ""},
      {"two byte order marks", "\xef\xbb\xbf\xef\xbb\xbf<", ContentSniffer::kText, ""},
      {"a mark broken off", "\xef\xbb<html>", ContentSniffer::kText, ""},
      {"the service's error", "{\"query_status\":\"unknown_auth_key\"}", ContentSniffer::kJSON,
       "unknown_auth_key"},
      {"indented, after a mark", "\xef\xbb\xbf \n{ \"message\" : \"Rate limited\" }\n", ContentSniffer::kJSON,
       "Rate limited"},
      {"the first text field named",
       "{\"error\": 401, \"data\": {\"message\": \"inner\"}, \"message\": \"outer\"}", ContentSniffer::kJSON,
       "outer"},
      {"escapes", R"({"error":"a\"b\\c\/d\n\u4e2d\ud83d\ude00\ud800x\u001b"})", ContentSniffer::kJSON,
       "a\"b\\c/d\n\xe4\xb8\xad\xf0\x9f\x98\x80\xef\xbf\xbdx\x1b"},
      {"skipped values of every kind",
       R"({"a":[1,{"b":"}"}],"c":true,"d":null,"e":-1.5E3,"f":"\"","query_status":"ok"})",
       ContentSniffer::kJSON, "ok"},
      {"no such field", "{\"data\":[]}", ContentSniffer::kJSON, ""},
      {"an array", "[{\"error\":\"x\"}]", ContentSniffer::kJSON, ""},
      {"cut off inside the value", "{\"error\":\"unfinish", ContentSniffer::kJSON, ""},
      {"an unknown escape", "{\"error\":\"a\\qb\"}", ContentSniffer::kJSON, ""},
      {"not JSON after the brace", "{error: x}", ContentSniffer::kJSON, ""},
      {"UTF-16 LE HTML", vedevo::testing::UTF16LE("<html><body>Blocked</body></html>"), ContentSniffer::kBinary, ""},
      {"UTF-16 BE mark", std::string("\xfe\xff\0<", 4), ContentSniffer::kBinary, ""},
      {"UTF-16 mark alone", "\xff\xfe", ContentSniffer::kBinary, ""},
      {"NUL in a list", "abc\n" + std::string(1, '\0') + "def\n", ContentSniffer::kBinary, ""},
      {"NUL in JSON", std::string("{\"error\":\"x\0\"}", 14), ContentSniffer::kBinary, ""},
      {"NUL as the last byte of the window", std::string(4095, 'a') + '\0', ContentSniffer::kBinary, ""},
      {"NUL past the window", std::string(4096, 'a') + '\0', ContentSniffer::kText, ""},
      {"markup after a long blank run", std::string(5000, '\n') + "<html>", ContentSniffer::kMarkup, ""},
  };
  for (const Case& c : cases) {
    std::string answer;
    EXPECT_EQ(SniffContent(c.text, &answer), c.verdict) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
    // Pieces of 1 and 2 split a three-byte mark, so bom_ must survive between calls. Pieces of
    // 4096 end right at kBinaryWindow: for 4096 letters and a NUL, the first piece settles kText
    // and the NUL comes too late to count.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
      ContentSniffer sniffer;
      // For the empty text this loop makes no call at all, and Finish alone must give kText.
      for (size_t at = 0; at < c.text.size(); at += piece)
        sniffer.Feed(std::string_view(c.text).substr(at, piece));
      EXPECT_EQ(sniffer.Finish(), c.verdict) << c.name << " in pieces of " << piece;
      EXPECT_EQ(sniffer.answer(), c.answer) << c.name << " in pieces of " << piece;
    }
  }
}

// A verdict comes as early as the text allows, so that a transfer can stop:
// a binary one at once, the others after the first 4 KiB, a JSON answer
// after its first 64 KiB; and it never changes after.
TEST(ContentSnifferTest, DecidesAsEarlyAsItCan) {
  {
    ContentSniffer sniffer;
    EXPECT_EQ(sniffer.Feed("\xff"), ContentSniffer::kUndecided);
    // The FF kept in first_ from the call before pairs with this FE, and Feed returns before it
    // looks at the '<'.
    EXPECT_EQ(sniffer.Feed("\xfe<"), ContentSniffer::kBinary);
  }
  for (const auto& [start, verdict] :
       {std::pair{"abc\n", ContentSniffer::kText}, std::pair{"<html>", ContentSniffer::kMarkup}}) {
    ContentSniffer sniffer;
    // One byte short of the window: "abc\n" is 4 bytes, plus 4096 - 4 - 1 = 4091 of 'x', makes
    // 4095.
    std::string text = start + std::string(ContentSniffer::kBinaryWindow - strlen(start) - 1, 'x');
    EXPECT_EQ(sniffer.Feed(text), ContentSniffer::kUndecided) << start;
    EXPECT_EQ(sniffer.Feed("x"), verdict) << start;
    // A NUL after the window changes nothing.
    EXPECT_EQ(sniffer.Feed(std::string(1, '\0')), verdict) << start;
    EXPECT_EQ(sniffer.Finish(), verdict) << start;
  }
  ContentSniffer json;
  std::string head = "{\"message\":\"too many requests\",\"pad\":\"";
  // 65535 bytes in all, so the next 'p' is the one that fills kJSONWindow. The padding string is
  // still open there, which does no harm: ServiceAnswer returns at "message", before it gets to
  // "pad".
  EXPECT_EQ(json.Feed(head + std::string(ContentSniffer::kJSONWindow - head.size() - 1, 'p')),
            ContentSniffer::kUndecided);
  EXPECT_EQ(json.Feed("pp\"}"), ContentSniffer::kJSON);
  EXPECT_EQ(json.answer(), "too many requests");
}

// A long JSON body is read no further than its window: an answer cut off
// there is no answer, and nothing of it past the window is held.
TEST(ContentSnifferTest, HoldsNoMoreThanTheJSONWindow) {
  // The padding alone is 131072 bytes, so the 65536 kept end inside it. Skipping that value fails,
  // and "error" is never reached.
  std::string big =
      "{\"pad\":\"" + std::string(2 * ContentSniffer::kJSONWindow, 'p') + "\",\"error\":\"late\"}";
  // Declared after big, whose own buffer is larger than the limit checked below.
  vedevo::testing::LargestAllocation largest;
  ContentSniffer sniffer;
  for (size_t at = 0; at < big.size(); at += 1000) sniffer.Feed(std::string_view(big).substr(at, 1000));
  EXPECT_EQ(sniffer.Finish(), ContentSniffer::kJSON);
  EXPECT_EQ(sniffer.answer(), "");
  // Feed reserves the window in one step at the first brace; growing by doubling could overshoot
  // it. The 64 bytes leave room for the string's terminator and rounding.
  EXPECT_LE(largest.bytes(), ContentSniffer::kJSONWindow + 64);
}

}  // namespace
}  // namespace dbfetch
