/*
 * Runs two tables of texts through the code that counts hash lines and the code that judges a hash
 * list. Every row of the first is counted whole by CountHashLines and again in pieces by
 * HashLineCounter; every row of the second goes through HashListChecker at four piece sizes. The
 * results must not depend on the cuts, which exercises the state kept between calls: an unfinished
 * UTF-8 sequence, a half-arrived byte order mark, a line still undecided. For texts that pass as
 * lists, the checker's count is also held against CountHashLines, which ties the separate
 * implementations together.
 */
#include "internal/dbfetch/hash_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace dbfetch {
namespace {

TEST(CountHashLinesTest, Table) {
  // A literal is split in two where a hex digit follows a hex escape: "\xc2\xa0" directly before
  // "abc" would be read as one longer escape, since an escape takes in every hex digit after it.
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
      {"a byte order mark before a comment", "\xef\xbb\xbf# c\nabc\n", 1},
      {"a byte order mark alone", "\xef\xbb\xbf", 0},
      {"a second mark is text", "\xef\xbb\xbf\xef\xbb\xbf# c\n", 1},
      {"a mark past the start is text", "\n\xef\xbb\xbf# c\n", 1},
      {"a mark broken off", "\xef\xbb# c\n", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountHashLines(c.text), c.count) << c.name;
    // The same text in pieces of every size gives the same count.
    for (size_t piece = 1; piece <= c.text.size(); ++piece) {
      // With pieces of one byte, the ideographic space E3 80 80 comes in three calls: the counter
      // holds E3, then E3 80, drops the space at the third byte, and the '#' after it decides that
      // the line does not count.
      HashLineCounter counter;
      for (size_t at = 0; at < c.text.size(); at += piece)
        counter.Feed(std::string_view(c.text).substr(at, piece));
      EXPECT_EQ(counter.Finish(), c.count) << c.name << " in pieces of " << piece;
    }
  }
}

// 32 and 64 digits, the two lengths the rows below pass as `digits`; each serves as the wrong
// length in the other's list.
const std::string kMD5 = "44d88612fea8a8f36de82e1278abb02f";
const std::string kSHA256 = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// Real exports pass, whatever their line ends; anything else is refused at
// its first line that is no hash, the same however the text is cut.
TEST(HashListCheckerTest, Table) {
  // The head of MalwareBazaar's full and recent exports.
  const std::string head =
      "################################################################\n"
      "# MalwareBazaar full malware samples dump (MD5 hashes)         #\n"
      "# Last updated: 2026-12-16 07:55:05 UTC                        #\n"
      "#                                                              #\n"
      "# Terms Of Use: https://bazaar.abuse.ch/faq/#tos               #\n"
      "# For questions please contact bazaar [at] abuse.ch            #\n"
      "################################################################\n"
      "#\n"
      "# md5_hash\n";
  // `bad_text` is compared for every row, so it has to be empty for a list; `hashes` is compared
  // for lists alone and is left 0 elsewhere.
  struct Case {
    const char* name;
    std::string text;
    size_t digits;
    int64_t bad_line;  // 0 for a list
    std::string bad_text;
    int64_t hashes;  // of a list
  } cases[] = {
      {"an empty text", "", 32, 0, "", 0},
      {"the real head", head + kMD5 + "\n" + kMD5 + "\n", 32, 0, "", 2},
      {"CR LF, upper case, trailing white space", head + kMD5 + "\r\n44D88612FEA8A8F36DE82E1278ABB02F \t\r\n",
       32, 0, "", 2},
      {"a last line without a line feed", kMD5 + "\n" + kMD5, 32, 0, "", 2},
      {"blank lines and indented comments", "\n  \n\t# x\n\xc2\xa0# nbsp\n" + kMD5 + "\n", 32, 0, "", 1},
      {"a byte order mark, then a comment", "\xef\xbb\xbf# header\n" + kMD5 + "\n", 32, 0, "", 1},
      {"a byte order mark, then a hash", "\xef\xbb\xbf" + kMD5 + "\n", 32, 0, "", 1},
      {"SHA-256", "# sha256_hash\r\n" + kSHA256 + "\r\n", 64, 0, "", 1},
      {"Access denied", "Access denied by policy.", 32, 1, "Access denied by policy.", 0},
      {"a JSON string", "\"unknown_auth_key\"\n", 32, 1, "\"unknown_auth_key\"", 0},
      {"a CSV export",
       "# MalwareBazaar CSV\n\"2026-12-16 07:00:00\", \"" + kSHA256 + "\", \"" + kMD5 + "\"\n", 32, 2,
       "\"2026-12-16 07:00:00\", \"" + kSHA256 + "\", \"" + kMD5 + "\"", 0},
      {"HTML behind two byte order marks", "\xef\xbb\xbf\xef\xbb\xbf<html>\n", 32, 1,
       "\xef\xbb\xbf<html>", 0},
      {"HTML behind a no-break space", "\xc2\xa0<html>\n", 32, 1, "\xc2\xa0<html>", 0},
      {"a NUL after 4 KiB", [] {
         // A line is 33 bytes, so 127 of them make 4191 and one more is added: 128 good lines,
         // 4224 bytes, and the bad line is number 129.
         std::string list;
         while (list.size() < 4200) list += kMD5 + "\n";
         // The NUL takes the place of the eleventh digit. It is made with std::string(1, '\0')
         // because a string built from a plain literal would end at the NUL.
         return list + kMD5.substr(0, 10) + std::string(1, '\0') + kMD5.substr(11) + "\n";
       }(),
       32, 129, kMD5.substr(0, 10) + std::string(1, '\0') + kMD5.substr(11), 0},
      {"an MD5 in the SHA-256 list", kSHA256 + "\n" + kMD5 + "\n", 64, 2, kMD5, 0},
      {"a SHA-256 in the MD5 list", kMD5 + "\n" + kSHA256 + "\n", 32, 2, kSHA256, 0},
      {"one digit short", kMD5.substr(1) + "\n", 32, 1, kMD5.substr(1), 0},
      {"leading white space", " " + kMD5 + "\n", 32, 1, " " + kMD5, 0},
      {"a second field", kMD5 + " x\n", 32, 1, kMD5 + " x", 0},
      {"a lone CR is white space", kMD5 + "\r\r\n", 32, 0, "", 1},
      {"the first bad line is the one named", "#\nabc\ndef\n", 32, 2, "abc", 0},
      {"a long line is cut", std::string(5000, 'z'), 32, 1, std::string(HashListChecker::kShownBytes, 'z'), 0},
      {"a cut UTF-8 sequence counts", "\xe3\x80\n", 32, 1, "\xe3\x80", 0},
  };
  for (const Case& c : cases) {
    // The text's size plus one hands it over in a single call; pieces of one and two bytes both
    // cut through a three-byte mark.
    for (size_t piece : {c.text.size() + 1, size_t{1}, size_t{2}, size_t{7}}) {
      HashListChecker checker(c.digits);
      for (size_t at = 0; at < c.text.size(); at += piece) checker.Feed(std::string_view(c.text).substr(at, piece));
      // Feed judges a line only at its line feed, so "Access denied by policy." is refused by
      // Finish, not before it.
      EXPECT_EQ(checker.Finish(), c.bad_line == 0) << c.name << " in pieces of " << piece;
      // Comments and blank lines are numbered too: in "#\nabc\ndef\n" the bad line is 2, and "def"
      // is never looked at.
      EXPECT_EQ(checker.bad_line(), c.bad_line) << c.name << " in pieces of " << piece;
      EXPECT_EQ(checker.bad_text(), c.bad_text) << c.name << " in pieces of " << piece;
      if (c.bad_line == 0) {
        // Not compared for refused texts, where the count stops at the bad line: a SHA-256
        // followed by an MD5 in a 64-digit list leaves it at 1.
        EXPECT_EQ(checker.hash_lines(), c.hashes) << c.name;
        EXPECT_EQ(checker.hash_lines(), CountHashLines(c.text)) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace dbfetch
