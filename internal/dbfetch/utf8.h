// DecodeUTF8: the one reading of UTF-8 for every text this tool shows or
// counts (printed lines, quoted options, hash lists), strict as RFC 3629 is,
// so that they all agree on what is a character and what is a stray byte.
#ifndef VEDEVO_INTERNAL_DBFETCH_UTF8_H_
#define VEDEVO_INTERNAL_DBFETCH_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dbfetch {

// The code point of the well-formed UTF-8 sequence at the start of `s`, and
// its length in *length (1 to 4). -1 when there is none: an empty `s`, a
// byte that cannot start a sequence (a continuation byte, 0xC0, 0xC1, 0xF5
// to 0xFF), an overlong form, a surrogate (U+D800 to U+DFFF), a code point
// past U+10FFFF, or a sequence cut short. *length is then the length of the
// longest start of a well-formed sequence there (Unicode's "maximal
// subpart", at least 1; 0 for an empty `s`): when that is all of `s` and
// its first byte is 0xC2 to 0xF4, the sequence is only cut short, and more
// bytes may complete it.
int32_t DecodeUTF8(std::string_view s, size_t* length);

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_UTF8_H_
