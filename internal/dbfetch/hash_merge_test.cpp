/*
 * Feeds a table of old lists to HashMerge, each in one piece, byte by byte and in fives, and
 * compares what Finish returns and the number of hashes added. The merged list itself is not
 * built: what is checked is the text to append. The small pieces cut through hashes, runs of white
 * space and the byte order mark, so the state kept between FeedOld calls is tested as well.
 */
#include "internal/dbfetch/hash_merge.h"

#include <gtest/gtest.h>

#include <string>

namespace dbfetch {
namespace {

// All in lower case, the spelling Finish gives back, so the expected texts use them as they are
// and upper() makes the other spelling.
const std::string kA = "44d88612fea8a8f36de82e1278abb02f";
const std::string kB = "e99a18c428cb38d5f260853678922e03";
const std::string kC = "098f6bcd4621d373cade4e832627b4f6";
const std::string kD = "5d41402abc4b2a76b9719d911017c592";

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The merged list is the old one, then the recent hashes it lacks, in the
// recent list's order, each once; the same however the old list is cut.
TEST(HashMergeTest, Table) {
  // `appended` is compared byte for byte, so it includes the line feed that comes first when the
  // old list ends without one. The rows with runs of 300 lie past the 256-byte limit on a compared
  // line: 300 spaces around a hash are dropped and it still matches, while 300 letters before it
  // make the line overlong and it matches nothing.
  struct Case {
    const char* name;
    std::string old_list;
    std::string recent;
    std::string appended;
    int64_t added;
  } cases[] = {
      {"new hashes appended, known ones skipped", "# full\n" + kA + "\n" + kB + "\n",
       "# recent\n" + kC + "\n" + kA + "\n" + kD + "\n", kC + "\n" + kD + "\n", 2},
      {"nothing new", kA + "\n" + kB + "\n", kB + "\n" + kA + "\n", "", 0},
      {"letter case does not matter either way", upper(kA) + "\r\n" + kB + "\r\n",
       kA + "\r\n" + upper(kB) + "\r\n", "", 0},
      {"a new hash in upper case comes in lower case, without its CR", kA + "\n", upper(kC) + " \r\n",
       kC + "\n", 1},
      {"a new hash in mixed case comes in lower case", kA + "\n",
       upper(kC.substr(0, 16)) + kC.substr(16) + "\n", kC + "\n", 1},
      {"new hashes in both cases, each in lower case in its order", "",
       upper(kB) + "\n" + kC + "\n" + upper(kD) + "\n", kB + "\n" + kC + "\n" + kD + "\n", 3},
      {"duplicates in the recent list come once", kA + "\n", kC + "\n" + upper(kC) + "\n" + kC + "\n",
       kC + "\n", 1},
      {"... in lower case when the first is in upper case", kA + "\n",
       upper(kC) + "\n" + kC + "\n" + upper(kC) + "\n", kC + "\n", 1},
      {"a known hash in upper case in the old list is not appended again", upper(kA) + "\n",
       upper(kA) + "\n" + upper(kB) + "\n", kB + "\n", 1},
      {"an old list without a final line feed", "# full\n" + kA, kA + "\n" + kB + "\n", "\n" + kB + "\n", 1},
      {"... and its last line is compared", kA, kA + "\n", "", 0},
      {"an empty old list", "", kA + "\n", kA + "\n", 1},
      {"an empty recent list", kA + "\n", "", "", 0},
      {"comments and blanks of the recent list are no hashes", kA + "\n",
       "\xef\xbb\xbf# head\n\n  # x\n\t\n" + kB + "\n", kB + "\n", 1},
      {"a mark before the old list's first hash", "\xef\xbb\xbf" + kA + "\n", kA + "\n", "", 0},
      {"old comments never match", "# " + kA + "\n", kA + "\n", kA + "\n", 1},
      {"white space around an old hash, however long",
       "\xef\xbb\xbf" + std::string(300, ' ') + kA + std::string(300, '\t') + "\r\n", kA + "\n", "", 0},
      {"white space within a line is part of it", kA + " " + kB + "\n", kA + "\n", kA + "\n", 1},
      {"an overlong old line matches nothing", std::string(300, 'x') + kA + "\n", kA + "\n", kA + "\n", 1},
      {"the old list's order and lines are never looked at again", kD + "\n" + kC + "\n",
       kA + "\n" + kC + "\n" + kB + "\n", kA + "\n" + kB + "\n", 2},
  };
  for (const Case& c : cases) {
    // For an empty old list FeedOld is not called at all, and Finish must still give the recent
    // hashes without a leading line feed.
    for (size_t piece : {c.old_list.size() + 1, size_t{1}, size_t{5}}) {
      // A new object for each size, since Finish does not clear the marks of which hashes the old
      // list held.
      HashMerge merge(c.recent);
      for (size_t at = 0; at < c.old_list.size(); at += piece)
        merge.FeedOld(std::string_view(c.old_list).substr(at, piece));
      EXPECT_EQ(merge.Finish(), c.appended) << c.name << " in pieces of " << piece;
      // Read after Finish, which does the counting; before it the number is 0.
      EXPECT_EQ(merge.added(), c.added) << c.name << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace dbfetch
