/*
 * Gathers streamed files in memory, turning exceptions into a failed Status.
 */
#include "internal/dbfetch/stream.h"

#include <exception>

namespace dbfetch {

Status FileMapSink::Begin(std::string_view name) {
  try {
    // Emptying the entry next lets a repeated name replace the earlier content.
    current_ = &files_[std::string(name)];
    *current_ = std::string();
  } catch (const std::exception&) {  // bad_alloc
    return Status::Error("out of memory");
  }
  return Status::OK();
}

Status FileMapSink::Write(std::string_view data) {
  try {
    // Needs a successful Begin first: current_ is null until then.
    current_->append(data);
  } catch (const std::exception&) {  // bad_alloc, length_error
    return Status::Error("out of memory");
  }
  return Status::OK();
}

}  // namespace dbfetch
