// HashMerge: a hash list brought up to date with a list of recent additions
// (MalwareBazaar's hashes of the last 48 hours), so that an hourly run pays
// for what was added rather than for the whole list. The old list is read
// as a stream and never held: memory follows the recent list alone.
#ifndef VEDEVO_INTERNAL_DBFETCH_HASH_MERGE_H_
#define VEDEVO_INTERNAL_DBFETCH_HASH_MERGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/dbfetch/byte_order_mark.h"

namespace dbfetch {

// The merged list is the old list as it stands, every line and its order
// kept, followed by each hash of the recent list that the old list does not
// hold, in the recent list's order, one a line, each once, in lower case as
// the full exports spell them (a server may match hashes as text). Hashes
// compare without regard to letter case; a line compares once its
// surrounding ASCII white space (a CR included) is taken off.
//
// Use: construct with the recent list, FeedOld the old list a piece at a
// time, then Finish gives the text to append to it.
class HashMerge {
 public:
  // `recent`: the recent list, checked by the caller (HashListChecker): its
  // hash lines are taken, its blank lines, comments, lines too long for a
  // hash and a byte order mark at its start are not.
  explicit HashMerge(std::string_view recent);
  // The next piece of the old list.
  void FeedOld(std::string_view piece);
  // The end of the old list: the text that, appended to it, makes the
  // merged list. Empty when the old list holds every recent hash; otherwise
  // a line feed first when the old list ends without one, then each new
  // hash and a line feed.
  std::string Finish();
  // After Finish: the number of hashes appended.
  int64_t added() const { return added_; }
  // The distinct hashes of the recent list.
  size_t recent_hashes() const { return hashes_.size(); }

 private:
  // A line of the old list is compared only while it is no longer than this.
  static constexpr size_t kLongestCompared = 256;
  void take(char c);
  void oldLine();

  std::vector<std::string> hashes_;                // in lower case, in the recent list's order
  std::vector<bool> held_;                         // by the old list
  std::unordered_map<std::string, size_t> index_;  // lower case -> position in hashes_
  // The old list's current line, surrounding white space left out, while
  // short; the white space after it, which joins it only if more follows.
  std::string line_;
  std::string space_;
  bool overlong_ = false;
  LeadingByteOrderMark mark_;  // at the start of the old list
  bool old_empty_ = true;
  char old_last_ = '\n';
  int64_t added_ = 0;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_HASH_MERGE_H_
