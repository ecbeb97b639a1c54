// CountHashLines: how many hashes a MalwareBazaar hash list holds, for the
// progress report; HashListChecker: whether a text is such a list at all,
// so that only a hash list ever replaces one.
#ifndef VEDEVO_INTERNAL_DBFETCH_HASH_LINES_H_
#define VEDEVO_INTERNAL_DBFETCH_HASH_LINES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/dbfetch/byte_order_mark.h"

namespace dbfetch {

// Splits `text` at each line feed and counts the lines that, once leading
// white space (ASCII, and Unicode white space where the text is valid UTF-8)
// is removed, are not empty and do not start with '#'. A UTF-8 byte order
// mark at the very start of the text is no part of its first line. The
// content of a counted line is not examined. Cannot fail.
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
  bool any_ = false;          // some text has come
  bool decided_ = false;      // the current line is known to count or not
  bool mark_allowed_ = true;  // a byte order mark would still be the text's start
  std::string lead_;          // an unfinished UTF-8 sequence at the line's start
};

// Whether a text is a hash list of one kind, judged as it arrives: every
// line that CountHashLines counts must be exactly `hex_digits` hexadecimal
// digits (either case) once its trailing ASCII white space (a CR included)
// is taken off. Blank lines and comments ('#' after leading white space)
// pass, and so does a UTF-8 byte order mark at the text's start (so that
// "BOM# header" is a comment). A 32-digit line in a list of 64-digit
// hashes is no hash, nor is any line with leading white space, a NUL, a
// CSV field or a page's markup.
//
// Holds at most kShownBytes of the text. Once a line has shown itself no
// hash, the rest of the text is not looked at.
class HashListChecker {
 public:
  // The first bytes kept of a line that is no hash, for the message.
  static constexpr size_t kShownBytes = 1024;

  explicit HashListChecker(size_t hex_digits) : digits_(hex_digits) {}
  // Takes the next piece; false once some line was no hash.
  bool Feed(std::string_view text);
  // The end of the text, whose last line may have no line feed: whether
  // every line passed.
  bool Finish();
  bool ok() const { return bad_line_ == 0; }
  // The first line that was no hash: its number, every line of the text
  // counted from 1, and its first kShownBytes bytes without the byte order
  // mark or trailing white space. 0 and empty while there is none.
  int64_t bad_line() const { return bad_line_; }
  const std::string& bad_text() const { return bad_text_; }
  // The hash lines so far: after Finish, CountHashLines of the whole text
  // (while every line passed).
  int64_t hash_lines() const { return count_; }

 private:
  void take(char c);
  void endLine();

  size_t digits_;
  int64_t count_ = 0;
  int64_t line_ = 1;       // the number of the current line
  LeadingByteOrderMark mark_;  // at the start of the text
  bool any_ = false;       // the current line has a byte
  bool decided_ = false;   // it is known to be a hash line or not
  bool counts_ = false;    // then: it is one
  std::string lead_;       // an unfinished UTF-8 sequence in its leading white space
  size_t hex_ = 0;         // the hex digits it starts with
  bool trailing_ = false;  // white space came after them
  bool shapely_ = true;    // hex digits, then white space only, so far
  std::string shown_;      // its first kShownBytes bytes
  int64_t bad_line_ = 0;
  std::string bad_text_;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_HASH_LINES_H_
