// CountHashLines: how many hashes a MalwareBazaar hash list holds, for the
// progress report.
#ifndef VEDEVO_INTERNAL_DBFETCH_HASH_LINES_H_
#define VEDEVO_INTERNAL_DBFETCH_HASH_LINES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace dbfetch {

// Splits `text` at each line feed and counts the lines that, once leading
// white space (ASCII, and Unicode white space where the text is valid UTF-8)
// is removed, are not empty and do not start with '#'. The content of a
// counted line is not examined. Cannot fail.
int64_t CountHashLines(std::string_view text);

// CountHashLines over text that arrives in pieces: Feed each piece, then
// Finish gives the count, the same as CountHashLines of the whole text
// however it was cut. Holds no more than three bytes of it.
class HashLineCounter {
 public:
  void Feed(std::string_view text);
  int64_t Finish();

 private:
  void endLine();
  void decide(bool counts);

  int64_t count_ = 0;
  bool any_ = false;      // some text has come
  bool decided_ = false;  // the current line is known to count or not
  std::string lead_;      // an unfinished UTF-8 sequence at the line's start
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_HASH_LINES_H_
