#include "internal/dbfetch/hash_lines.h"

#include <cstring>

namespace dbfetch {
namespace {

bool isASCIISpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

// Length of the Unicode white-space character encoded at the start of `s`,
// or 0 when there is none (including invalid UTF-8).
size_t unicodeSpaceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  unsigned cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Whether the line counts: only its first byte after leading white space
// matters, so trailing white space needs no trimming.
bool isHashLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (isASCIISpace(c)) {
      ++i;
    } else if (c < 0x80) {
      return c != '#';
    } else if (size_t n = unicodeSpaceLength(line.substr(i)); n > 0) {
      i += n;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

int64_t CountHashLines(std::string_view text) {
  if (text.empty()) return 0;
  int64_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', end - p));
    const char* line_end = nl ? nl : end;
    if (isHashLine(std::string_view(p, line_end - p))) ++count;
    if (!nl) break;
    p = nl + 1;
  }
  return count;
}

bool LooksLikeMarkup(std::string_view text) {
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  size_t first = text.find_first_not_of(" \t\n\v\f\r");
  return first != std::string_view::npos && text[first] == '<';
}

}  // namespace dbfetch
