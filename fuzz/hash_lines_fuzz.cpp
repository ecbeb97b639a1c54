// Fuzzes CountHashLines: bounded by the number of lines, additive over any
// split at a line feed, and HashLineCounter gives the same count however the
// text is cut into pieces; HashListChecker, wherever it passes a text, counts
// as they do, and the merge of the text with itself adds nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/dbfetch/hash_lines.h"
#include "internal/dbfetch/hash_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int64_t count = dbfetch::CountHashLines(text);
  int64_t lines = std::count(text.begin(), text.end(), '\n') + 1;
  if (count < 0 || count > lines) abort();
  if (size_t nl = text.find('\n', size / 2); nl != std::string_view::npos) {
    int64_t parts =
        dbfetch::CountHashLines(text.substr(0, nl)) + dbfetch::CountHashLines(text.substr(nl));
    if (parts != count) abort();
  }
  // Pieces of sizes taken from the text itself.
  dbfetch::HashLineCounter counter;
  for (size_t at = 0, i = 0; at < size; ++i) {
    size_t piece = 1 + (size > 0 ? data[i % size] % 7 : 0);
    counter.Feed(text.substr(at, piece));
    at += piece;
  }
  if (counter.Finish() != count) abort();

  for (size_t digits : {size_t{32}, size_t{64}}) {
    dbfetch::HashListChecker checker(digits);
    for (size_t at = 0, i = 0; at < size; ++i) {
      size_t piece = 1 + (size > 0 ? data[(i + 3) % size] % 5 : 0);
      checker.Feed(text.substr(at, piece));
      at += piece;
    }
    if (checker.Finish() && checker.hash_lines() != count) abort();
    if (checker.bad_text().size() > dbfetch::HashListChecker::kShownBytes) abort();
  }
  dbfetch::HashMerge merge(text);
  merge.FeedOld(text);
  if (!merge.Finish().empty()) abort();
  return 0;
}
