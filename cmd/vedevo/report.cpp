#include "cmd/vedevo/report.h"

#include <errno.h>
#include <unistd.h>

namespace vedevo {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void StdReporter::Progress(std::string_view line) { WriteAll(STDOUT_FILENO, line); }
void StdReporter::Failure(std::string_view line) { WriteAll(STDERR_FILENO, line); }

}  // namespace vedevo
