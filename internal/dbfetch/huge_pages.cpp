/*
 * Rounds a buffer inward to whole 4 KiB pages and passes that range to madvise.
 */
#include "internal/dbfetch/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace dbfetch {

void AdviseHugePages(const void* data, size_t size) {
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kWorthIt = 4 << 20;  // below this the faults are cheap anyway
  if (size < kWorthIt) return;
  // madvise needs a page-aligned start; rounding inward keeps neighbouring memory out of the
  // advice.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace dbfetch
