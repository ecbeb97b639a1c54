#include "internal/dbfetch/zip.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "internal/dbfetch/limits.h"

namespace dbfetch {
namespace {

using Status = dbfetch::Status;

constexpr uint32_t kDOSDirectoryAttribute = 0x10;
constexpr size_t kEndRecordSize = 22;

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDeleter>;
using ZipMember = std::unique_ptr<zip_file_t, ZipFileDeleter>;

// Owns a zip_error_t for the duration of a call.
class ZipError {
 public:
  ZipError() { zip_error_init(&error_); }
  ~ZipError() { zip_error_fini(&error_); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  zip_error_t* get() { return &error_; }
  std::string text() { return zip_error_strerror(&error_); }

 private:
  zip_error_t error_;
};

bool isDirectory(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return ((attributes >> 16) & S_IFMT) == S_IFDIR;
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_VFAT:
    case ZIP_OPSYS_WINDOWS_NTFS:
      return (attributes & kDOSDirectoryAttribute) != 0;
    default:
      return false;
  }
}

std::string zipErrorText(int code) {
  ZipError error;
  zip_error_set(error.get(), code, 0);
  return error.text();
}

std::string overLimit(uint64_t limit) { return "members exceed the limit of " + LimitText(limit); }

constexpr size_t kPiece = 256 * 1024;

// Hands a member's bytes on, keeping count against the budget.
class MemberOutput {
 public:
  MemberOutput(FileSink* sink, uint64_t& total, uint64_t max_total)
      : sink_(sink), total_(total), max_total_(max_total) {}
  Status Write(const void* data, size_t n) {
    if (total_ + n > max_total_) return Status::Error(overLimit(max_total_));
    total_ += n;
    size_ += n;
    if (sink_ == nullptr || n == 0) return Status::OK();
    return sink_->Write(std::string_view(static_cast<const char*>(data), n));
  }
  uint64_t size() const { return size_; }

 private:
  FileSink* sink_;  // null: the member is read and checked, then dropped
  uint64_t& total_;
  uint64_t max_total_;
  uint64_t size_ = 0;
};

// A deflated member: its raw bytes, read from libzip a piece at a time,
// inflated by ISA-L, and the CRC and size recorded in the archive checked
// here, as libzip would. Fails with why the member cannot be read whole and
// correct.
Status inflateMember(zip_t* za, zip_uint64_t index, const zip_stat_t& st, MemberOutput& out) {
  if (!(st.valid & ZIP_STAT_CRC) || !(st.valid & ZIP_STAT_SIZE))
    return Status::Error(zipErrorText(ZIP_ER_INCONS));
  ZipMember member(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
  if (!member) return Status::Error(zip_strerror(za));
  std::unique_ptr<uint8_t[]> input(new uint8_t[kPiece]);
  std::unique_ptr<uint8_t[]> output(new uint8_t[kPiece]);
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept
  state.avail_in = 0;
  bool input_done = false;
  while (state.block_state != ISAL_BLOCK_FINISH) {
    if (state.avail_in == 0 && !input_done) {
      zip_int64_t n = zip_fread(member.get(), input.get(), kPiece);
      if (n < 0) return Status::Error(zip_file_strerror(member.get()));
      input_done = n == 0;
      state.next_in = input.get();
      state.avail_in = static_cast<uint32_t>(n);
    }
    state.next_out = output.get();
    state.avail_out = kPiece;
    uint32_t before_in = state.avail_in;
    if (isal_inflate(&state) < 0) return Status::Error(zipErrorText(ZIP_ER_COMPRESSED_DATA));
    size_t produced = kPiece - state.avail_out;
    if (Status written = out.Write(output.get(), produced); !written.ok()) return written;
    if (produced == 0 && before_in == 0 && input_done && state.block_state != ISAL_BLOCK_FINISH) {
      return Status::Error(zipErrorText(ZIP_ER_EOF));  // the data ends inside the stream
    }
  }
  if (out.size() != st.size) return Status::Error(zipErrorText(ZIP_ER_INCONS));
  if (state.crc != st.crc) return Status::Error(zipErrorText(ZIP_ER_CRC));
  return Status::OK();
}

// A member in any other method libzip decompresses (stored, bzip2, xz, zstd),
// read through libzip, which checks the CRC at the end.
Status readThroughLibzip(zip_t* za, zip_uint64_t index, MemberOutput& out) {
  ZipMember member(zip_fopen_index(za, index, 0));
  if (!member) return Status::Error(zip_strerror(za));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPiece]);
  for (;;) {
    zip_int64_t n = zip_fread(member.get(), buffer.get(), kPiece);
    if (n < 0) return Status::Error(zip_file_strerror(member.get()));  // damaged data, CRC mismatch
    if (n == 0) return Status::OK();
    if (Status written = out.Write(buffer.get(), static_cast<size_t>(n)); !written.ok()) return written;
  }
}

// Reads one member through, handing it on a piece at a time. Fails when it
// cannot be read in full and correct: a method libzip does not read,
// encryption, damaged data, a CRC or size mismatch, or the budget spent.
Status readMember(zip_t* za, zip_uint64_t index, MemberOutput& out) {
  zip_stat_t st;
  if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) return Status::Error(zip_strerror(za));
  if (!(st.valid & ZIP_STAT_COMP_METHOD)) return Status::Error(zipErrorText(ZIP_ER_INCONS));
  const bool deflated = st.comp_method == ZIP_CM_DEFLATE;
  if (!deflated && !zip_compression_method_supported(static_cast<zip_int32_t>(st.comp_method), 0)) {
    return Status::Error(zipErrorText(ZIP_ER_COMPNOTSUPP));
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return Status::Error(zipErrorText(ZIP_ER_NOPASSWD));
  }
  try {
    return deflated ? inflateMember(za, index, st, out) : readThroughLibzip(za, index, out);
  } catch (const std::exception&) {  // bad_alloc of a buffer
    return Status::Error(zipErrorText(ZIP_ER_MEMORY));
  }
}

// libzip's view of a RandomAccessSource.
struct SourceState {
  RandomAccessSource& source;
  uint64_t position = 0;
  zip_error_t error;
};

zip_int64_t sourceCallback(void* state_ptr, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* state = static_cast<SourceState*>(state_ptr);
  const uint64_t size = state->source.Size();
  switch (command) {
    case ZIP_SOURCE_OPEN:
      state->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      uint64_t n = std::min<uint64_t>(length, size - std::min(size, state->position));
      Result<size_t> read = state->source.ReadAt(state->position, data, static_cast<size_t>(n));
      if (!read.ok()) {
        zip_error_set(&state->error, ZIP_ER_READ, EIO);
        return -1;
      }
      state->position += read.value();
      return static_cast<zip_int64_t>(read.value());
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &state->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&state->error, data, length);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t next = zip_source_seek_compute_offset(state->position, size, data, length, &state->error);
      if (next < 0) return -1;
      state->position = static_cast<uint64_t>(next);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(state->position);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&state->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Bytes held in memory, as a RandomAccessSource.
class MemorySource : public RandomAccessSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  Result<size_t> ReadAt(uint64_t offset, void* buffer, size_t n) override {
    if (offset >= data_.size()) return size_t{0};
    n = std::min<size_t>(n, data_.size() - offset);
    memcpy(buffer, data_.data() + offset, n);
    return n;
  }

 private:
  std::string_view data_;
};

// A zip archive opened read-only over a RandomAccessSource, for as long as
// the object lives; get() is null when it cannot be opened (error() says
// why).
class OpenArchive {
 public:
  explicit OpenArchive(RandomAccessSource& source) : state_{source, 0, {}} {
    zip_error_init(&state_.error);
    // libzip takes an empty source for a new, empty archive; a zip archive
    // is at least its 22-byte end record.
    if (source.Size() < kEndRecordSize) {
      zip_error_set(error_.get(), ZIP_ER_NOZIP, 0);
      return;
    }
    zip_source_t* zs = zip_source_function_create(sourceCallback, &state_, error_.get());
    if (zs == nullptr) return;
    archive_.reset(zip_open_from_source(zs, ZIP_RDONLY, error_.get()));
    if (!archive_) zip_source_free(zs);
  }
  ~OpenArchive() {
    archive_.reset();  // before the source state it reads through
    zip_error_fini(&state_.error);
  }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;

  zip_t* get() const { return archive_.get(); }
  std::string error() { return error_.text(); }

 private:
  SourceState state_;
  ZipError error_;
  ZipArchive archive_;
};

}  // namespace

bool IsZip(std::string_view data) { return data.size() >= 2 && data[0] == 'P' && data[1] == 'K'; }

Status StreamZip(RandomAccessSource& source, FileSink& sink, uint64_t max_total) {
  OpenArchive archive(source);
  zip_t* za = archive.get();
  if (za == nullptr) return Status::Error(archive.error());

  // File members by name, in the order of the central directory.
  std::vector<std::pair<std::string, zip_uint64_t>> members;
  zip_int64_t count = zip_get_num_entries(za, 0);
  try {
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_uint64_t index = static_cast<zip_uint64_t>(i);
      const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
      if (raw == nullptr) return Status::Error("member " + std::to_string(i) + ": " + zip_strerror(za));
      if (isDirectory(za, index, raw)) continue;
      members.emplace_back(raw, index);
    }
  } catch (const std::exception&) {
    return Status::Error(zipErrorText(ZIP_ER_MEMORY));
  }
  // Handed on by name; of several members of one name, every one is read
  // and checked, and the last one is the file.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  uint64_t total = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [name, index] = members[i];
    const bool last = i + 1 == members.size() || members[i + 1].first != name;
    if (last) {
      if (Status begun = sink.Begin(name); !begun.ok()) return begun;
    }
    MemberOutput out(last ? &sink : nullptr, total, max_total);
    if (Status read = readMember(za, index, out); !read.ok()) {
      return Status::Error(name + ": " + read.error());
    }
    if (last) {
      if (Status ended = sink.End(); !ended.ok()) return ended;
    }
  }
  return Status::OK();
}

namespace {

uint32_t little32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t little16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                       << 8);
}

constexpr size_t kLocalHeaderSize = 30;
constexpr uint16_t kFlagEncrypted = 1;
constexpr uint16_t kFlagDataDescriptor = 8;

}  // namespace

struct FirstMemberStream::Inflater {
  inflate_state state;
  std::unique_ptr<uint8_t[]> out{new uint8_t[kPiece]};
};

FirstMemberStream::FirstMemberStream(ByteSink& out, uint64_t max_total) : out_(out), max_total_(max_total) {}
FirstMemberStream::~FirstMemberStream() = default;

void FirstMemberStream::Feed(std::string_view bytes) {
  if (state_ == State::kHeader) {
    size_t need = kLocalHeaderSize;
    if (header_.size() >= kLocalHeaderSize) need += little16(header_, 26) + size_t{little16(header_, 28)};
    size_t take = std::min(bytes.size(), need - std::min(need, header_.size()));
    header_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (header_.size() < kLocalHeaderSize) return;
    if (little32(header_, 0) != 0x04034b50) return giveUp();
    const size_t full = kLocalHeaderSize + little16(header_, 26) + size_t{little16(header_, 28)};
    if (header_.size() < full) {
      if (!bytes.empty()) Feed(bytes);  // the lengths are known now: take the rest of the header
      return;
    }
    const uint16_t flags = little16(header_, 6);
    method_ = little16(header_, 8);
    name_ = header_.substr(kLocalHeaderSize, little16(header_, 26));
    if ((flags & kFlagEncrypted) != 0) return giveUp();
    if (method_ == ZIP_CM_STORE) {
      if ((flags & kFlagDataDescriptor) != 0) return giveUp();  // its end cannot be told
      stored_left_ = little32(header_, 18);
    } else if (method_ == ZIP_CM_DEFLATE) {
      inflater_ = std::make_unique<Inflater>();
      isal_inflate_init(&inflater_->state);
      inflater_->state.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept
    } else {
      return giveUp();
    }
    data_offset_ = full;
    state_ = State::kData;
    header_.clear();
  }
  if (state_ == State::kData && !bytes.empty()) data(bytes);
}

bool FirstMemberStream::withinLimit(size_t n) {
  if (delivered_ + n <= max_total_) return true;
  failure_ = name_ + ": " + overLimit(max_total_);
  giveUp();
  return false;
}

void FirstMemberStream::data(std::string_view bytes) {
  if (method_ == ZIP_CM_STORE) {
    std::string_view piece =
        bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), stored_left_)));
    if (!piece.empty()) {
      if (!withinLimit(piece.size())) return;
      if (!out_.Write(piece).ok()) return giveUp();
      crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      delivered_ += piece.size();
      stored_left_ -= piece.size();
    }
    if (stored_left_ == 0) {
      compressed_ = delivered_;
      state_ = State::kDone;
    }
    return;
  }
  inflate_state& s = inflater_->state;
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX));
  fed_ += s.avail_in;
  for (;;) {
    s.next_out = inflater_->out.get();
    s.avail_out = kPiece;
    const uint32_t before = s.avail_in;
    if (isal_inflate(&s) < 0) return giveUp();
    size_t produced = kPiece - s.avail_out;
    if (produced > 0) {
      if (!withinLimit(produced)) return;
      if (!out_.Write(std::string_view(reinterpret_cast<char*>(inflater_->out.get()), produced)).ok())
        return giveUp();
      delivered_ += produced;
    }
    if (s.block_state == ISAL_BLOCK_FINISH) {
      crc_ = s.crc;
      // What was fed, less what is left of it and the whole bytes the
      // inflater had read ahead past the stream's end.
      compressed_ = fed_ - s.avail_in - static_cast<uint64_t>(std::max(s.read_in_length, 0) / 8);
      state_ = State::kDone;
      return;
    }
    if (s.avail_in == 0 && produced < kPiece) return;
    if (produced == 0 && s.avail_in == before) return giveUp();
  }
}

bool FirstMemberStream::Matches(RandomAccessSource& source) const {
  if (state_ != State::kDone) return false;
  OpenArchive archive(source);
  zip_t* za = archive.get();
  if (za == nullptr) return false;
  if (zip_get_num_entries(za, 0) != 1) return false;
  const char* raw = zip_get_name(za, 0, ZIP_FL_ENC_RAW);
  zip_stat_t st;
  if (raw == nullptr || name_ != raw || isDirectory(za, 0, raw) ||
      zip_stat_index(za, 0, ZIP_FL_ENC_RAW, &st) != 0) {
    return false;
  }
  const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  if ((st.valid & needed) != needed || st.comp_method != method_ || st.size != delivered_ || st.crc != crc_ ||
      st.comp_size != compressed_ ||
      ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)) {
    return false;
  }
  // The member the central directory places may be another than the one
  // that arrived first: its compressed bytes must be those inflated here.
  ZipMember member(zip_fopen_index(za, 0, ZIP_FL_COMPRESSED));
  if (!member) return false;
  try {
    std::unique_ptr<char[]> placed(new char[kPiece]);
    std::unique_ptr<char[]> arrived(new char[kPiece]);
    for (uint64_t at = 0;;) {
      zip_int64_t n = zip_fread(member.get(), placed.get(), kPiece);
      if (n < 0) return false;
      if (n == 0) return at == compressed_;
      const size_t got = static_cast<size_t>(n);
      Result<size_t> read = source.ReadAt(data_offset_ + at, arrived.get(), got);
      if (!read.ok() || read.value() != got || memcmp(placed.get(), arrived.get(), got) != 0) return false;
      at += got;
    }
  } catch (const std::exception&) {  // bad_alloc of a buffer
    return false;
  }
}

Result<FileMap> ExtractZip(std::string_view data, uint64_t max_total) {
  MemorySource source(data);
  FileMapSink sink;
  if (Status streamed = StreamZip(source, sink, max_total); !streamed.ok())
    return Result<FileMap>::Error(streamed);
  return std::move(sink.files());
}

}  // namespace dbfetch
