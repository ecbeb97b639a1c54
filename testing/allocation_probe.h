// LargestAllocation: the largest single request made to operator new while a
// probe is alive, for tests that a size claimed by data (a tar entry, a zip
// member, a Content-Length) is not reserved up front. A reservation is never
// touched, so memory use would not show it; the request does.
//
// Linking this file into a test binary replaces the global operator new and
// delete with counting ones that forward to malloc and free.
#ifndef VEDEVO_TESTING_ALLOCATION_PROBE_H_
#define VEDEVO_TESTING_ALLOCATION_PROBE_H_

#include <cstddef>

namespace vedevo::testing {

class LargestAllocation {
 public:
  LargestAllocation();  // starts counting from zero
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;

  // The largest request so far, in bytes.
  size_t bytes() const;
};

}  // namespace vedevo::testing

#endif  // VEDEVO_TESTING_ALLOCATION_PROBE_H_
