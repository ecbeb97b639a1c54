// Records: the line format of the small files a run keeps in its output
// directory (the commit journal, the state of -if-changed). A line is
// fields separated by single spaces; each field is percent-encoded, so that
// any bytes (names from archives, a server's ETag) survive, and "-" stands
// for an empty field. A file is a first line naming its format and a last
// line "end", so that one cut short or written by anyone else never reads.
#ifndef VEDEVO_CMD_VEDEVO_RECORD_H_
#define VEDEVO_CMD_VEDEVO_RECORD_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/dbfetch/result.h"

namespace vedevo {

// `field` with bytes other than printable ASCII, the space and '%' written
// as "%XX"; "" as "-", and "-" itself as "%2D".
std::string EncodeField(std::string_view field);

// The lines of a record file whose first line is `header` and whose last is
// "end", each split into its decoded fields. Fails with what does not read:
// another header, no end, text after it, a line that is not LF-terminated,
// an escape that EncodeField never writes.
dbfetch::Result<std::vector<std::vector<std::string>>> ParseRecords(std::string_view text,
                                                                    std::string_view header);

// Builds a record file: the header, the lines added, and "end".
class RecordWriter {
 public:
  explicit RecordWriter(std::string_view header) : text_(header) { text_ += '\n'; }
  void Add(const std::vector<std::string>& fields);
  std::string Finish() const { return text_ + "end\n"; }

 private:
  std::string text_;
};

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_RECORD_H_
