#include "internal/dbfetch/utf8.h"

namespace dbfetch {

int32_t DecodeUTF8(std::string_view s, size_t* length) {
  *length = s.empty() ? 0 : 1;
  if (s.empty()) return -1;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return lead;
  size_t n;
  int32_t cp;
  // The second byte's range rules out overlong forms, surrogates and what
  // lies past U+10FFFF, so that a sequence is refused at its first wrong
  // byte (RFC 3629's table).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (size_t i = 1; i < n; ++i) {
    if (i >= s.size()) return -1;  // cut short: *length is all of s
    const unsigned char c = byte(i);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return -1;
    cp = (cp << 6) | (c & 0x3F);
    *length = i + 1;
  }
  *length = n;
  return cp;
}

}  // namespace dbfetch
