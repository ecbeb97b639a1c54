// Fuzzes ContentSniffer and ServiceAnswer: the verdict and answer of a text
// fed in pieces of random sizes are those of the whole text; a verdict once
// given never changes; the binary verdict is exactly a NUL in the first
// 4 KiB or a UTF-16 byte order mark; and an answer is never larger than the
// text it was read from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/dbfetch/content_sniffer.h"

using dbfetch::ContentSniffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string answer;
  const ContentSniffer::Verdict verdict = dbfetch::SniffContent(text, &answer);
  if (verdict == ContentSniffer::kUndecided) abort();

  const bool utf16 =
      size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF));
  const bool nul = memchr(data, 0, std::min<size_t>(size, ContentSniffer::kBinaryWindow)) != nullptr;
  if ((verdict == ContentSniffer::kBinary) != (utf16 || nul)) abort();
  if (verdict == ContentSniffer::kMarkup && text.find('<') == std::string_view::npos) abort();
  if (verdict != ContentSniffer::kJSON && !answer.empty()) abort();
  if (answer.size() > std::min<size_t>(size, ContentSniffer::kJSONWindow)) abort();
  // The answer comes from the JSON window alone.
  if (verdict == ContentSniffer::kJSON && answer.size() > 0 &&
      dbfetch::ServiceAnswer(text.substr(0, ContentSniffer::kJSONWindow)) != answer) {
    abort();
  }

  // Pieces of 1 byte to 5 KiB, their sizes drawn from the input's own hash.
  uint64_t state = 0x9e3779b97f4a7c15ull ^ size;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 0x100000001b3ull;
  ContentSniffer sniffer;
  ContentSniffer::Verdict early = ContentSniffer::kUndecided;
  for (std::string_view rest = text; !rest.empty();) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    size_t piece = std::min<size_t>(rest.size(), 1 + (state % 4 == 0 ? state % 5120 : state % 300));
    ContentSniffer::Verdict now = sniffer.Feed(rest.substr(0, piece));
    if (early != ContentSniffer::kUndecided && now != early) abort();  // a verdict is final
    early = now;
    rest.remove_prefix(piece);
  }
  if (sniffer.Finish() != verdict || sniffer.answer() != answer) abort();
  if (early != ContentSniffer::kUndecided && early != verdict) abort();
  return 0;
}
