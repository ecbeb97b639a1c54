/*
 * Words a byte count in the largest unit that divides it evenly, so nothing is rounded: 1.5 GiB
 * gives "1536 MiB".
 */
#include "internal/dbfetch/limits.h"

namespace dbfetch {

std::string LimitText(uint64_t bytes) {
  // The lower bound keeps 0, divisible by everything, from reading "0 GiB".
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace dbfetch
