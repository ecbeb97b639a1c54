// The UTF-8 byte order mark, which a text may start with and which is no
// part of its first line, for the readers of hash lists that take a text a
// byte at a time as it arrives.
#ifndef VEDEVO_INTERNAL_DBFETCH_BYTE_ORDER_MARK_H_
#define VEDEVO_INTERNAL_DBFETCH_BYTE_ORDER_MARK_H_

#include <string_view>

namespace dbfetch {

inline constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// Drops a byte order mark at the start of a text. The start of a mark that
// breaks off is the text's own: its bytes are handed on before the byte
// that broke it.
class LeadingByteOrderMark {
 public:
  // Whether `c` is a byte of the mark, to be dropped. When the mark breaks
  // off at `c`, the bytes held are given to `take` first, and `c` is then
  // the caller's to take.
  template <typename Take>
  bool Skip(char c, Take take) {
    if (matched_ < 0) return false;
    if (c == kByteOrderMark[matched_]) {
      if (++matched_ == static_cast<int>(kByteOrderMark.size())) matched_ = -1;
      return true;
    }
    release(take);
    return false;
  }
  // At the text's end: the start of a mark still held is given to `take`.
  template <typename Take>
  void Finish(Take take) {
    if (matched_ > 0) release(take);
  }

 private:
  template <typename Take>
  void release(Take& take) {
    const int held = matched_;
    matched_ = -1;
    for (int k = 0; k < held; ++k) take(kByteOrderMark[k]);
  }

  int matched_ = 0;  // bytes of the mark seen at the start; -1 once past
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_BYTE_ORDER_MARK_H_
