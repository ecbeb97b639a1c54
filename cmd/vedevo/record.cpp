/*
 * Reads and writes lines of fields parted by single spaces, in a text that opens with a known
 * header and closes with a line "end". EncodeField leaves no space or newline inside a field, so
 * ParseRecords can split first and decode after. It returns all records or an error, so a text cut
 * short does not pass for a whole one.
 */
#include "cmd/vedevo/record.h"

#include "internal/dbfetch/fields.h"

namespace vedevo {
namespace {

bool decodeField(std::string_view text, std::string* field) {
  field->clear();
  // A lone "-" stands for the empty field; empty text is refused, so two spaces in a row do not
  // read.
  if (text == "-") return true;
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int hi = dbfetch::HexDigit(text[i + 1]), lo = dbfetch::HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *field += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c > ' ' && c < 0x7f) {
      *field += text[i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string EncodeField(std::string_view field) {
  if (field.empty()) return "-";
  // Left as it is, this field would read back as empty.
  if (field == "-") return "%2D";
  return dbfetch::PercentEncode(field, [](unsigned char c) { return c > ' ' && c < 0x7f && c != '%'; });
}

dbfetch::Result<std::vector<std::vector<std::string>>> ParseRecords(std::string_view text,
                                                                    std::string_view header) {
  using R = dbfetch::Result<std::vector<std::vector<std::string>>>;
  std::vector<std::vector<std::string>> lines;
  bool first = true, ended = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return R::Error("unterminated line");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (ended) return R::Error("text after the end");
    if (first) {
      if (line != header) return R::Error("not a file of this kind");
      first = false;
      continue;
    }
    if (line == "end") {
      ended = true;
      continue;
    }
    std::vector<std::string> fields;
    while (true) {
      size_t space = line.find(' ');
      std::string field;
      // On the last field `space` is npos, and substr then takes the rest of the line.
      if (!decodeField(line.substr(0, space), &field)) {
        // Encoding the whole line keeps the message printable and on one line.
        return R::Error("line does not read: " + EncodeField(line));
      }
      fields.push_back(std::move(field));
      if (space == std::string_view::npos) break;
      line.remove_prefix(space + 1);
    }
    lines.push_back(std::move(fields));
  }
  if (!ended) return R::Error(first ? "empty" : "incomplete");
  return lines;
}

void RecordWriter::Add(const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text_ += ' ';
    text_ += EncodeField(fields[i]);
  }
  text_ += '\n';
}

}  // namespace vedevo
