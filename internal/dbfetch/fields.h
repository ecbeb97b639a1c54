// Small readers for the text fields of ClamAV's files (headers, .info and
// .sign lines), shared so that each is read one way.
#ifndef VEDEVO_INTERNAL_DBFETCH_FIELDS_H_
#define VEDEVO_INTERNAL_DBFETCH_FIELDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dbfetch {

// `text` cut at every `separator`: N separators give N + 1 fields.
std::vector<std::string_view> SplitFields(std::string_view text, char separator);

// The value of a hex digit (either case); -1 for anything else.
int HexDigit(char c);

// Whether `c` is ASCII white space: space, \t \n \v \f \r.
inline bool IsASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A non-negative decimal number of at most 18 digits; -1 for anything else.
int64_t ParseDecimal(std::string_view text);

// `bytes` in lower-case hex, two digits a byte ("0a1b...").
std::string HexText(std::string_view bytes);

// `text` with every byte for which `keep` is false written as "%XX"
// (upper-case hex).
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_FIELDS_H_
