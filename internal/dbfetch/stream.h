// The interfaces through which the streaming decoders of this package hand
// on what they decode: bytes (ByteSink) and whole files one after another
// (FileSink). Data flows from the network through the decoders to disk as it
// arrives; nothing holds a whole container, export, member or file.
#ifndef VEDEVO_INTERNAL_DBFETCH_STREAM_H_
#define VEDEVO_INTERNAL_DBFETCH_STREAM_H_

#include <string>
#include <string_view>

#include "internal/dbfetch/file_map.h"
#include "internal/dbfetch/result.h"

namespace dbfetch {

// Takes a stream of bytes, a piece at a time. A failure stops the stream:
// its producer passes the error on and hands over nothing more.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // `data` is valid for the call only.
  virtual Status Write(std::string_view data) = 0;
};

// Takes files one after another: Begin, any number of Write, End. A file
// whose name was begun before replaces the earlier one. A failure stops the
// stream: its producer passes the error on and hands over nothing more.
class FileSink {
 public:
  virtual ~FileSink() = default;
  virtual Status Begin(std::string_view name) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual Status End() = 0;
};

// Collects the files into a FileMap, for the calls that take and give whole
// buffers. Running out of memory is a failure, never an exception.
class FileMapSink : public FileSink {
 public:
  Status Begin(std::string_view name) override;
  Status Write(std::string_view data) override;
  Status End() override { return Status::OK(); }
  FileMap& files() { return files_; }

 private:
  FileMap files_;
  std::string* current_ = nullptr;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_STREAM_H_
