// AdviseHugePages: asks the kernel to back a large buffer with transparent
// huge pages. Filling hundreds of megabytes of fresh memory one 4 KiB page
// fault at a time costs about as much as inflating it; with 2 MiB pages the
// faults all but vanish.
#ifndef VEDEVO_INTERNAL_DBFETCH_HUGE_PAGES_H_
#define VEDEVO_INTERNAL_DBFETCH_HUGE_PAGES_H_

#include <cstddef>

namespace dbfetch {

// Advises huge pages for the whole pages inside [data, data + size). Only a
// hint: small buffers and refusals by the kernel are ignored.
void AdviseHugePages(const void* data, size_t size);

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_HUGE_PAGES_H_
