#include "internal/dbfetch/zip.h"

#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "internal/dbfetch/huge_pages.h"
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

// Grows `content` within its reserved capacity (or by a chunk once that is
// used up), so memory is touched only as data arrives; returns the room.
size_t makeRoom(std::string& content, size_t used) {
  constexpr size_t kChunk = 256 * 1024;
  size_t room = content.capacity() - used;
  content.resize(used + (room >= 1 ? std::min(room, kChunk) : kChunk));
  return content.size() - used;
}

std::string zipErrorText(int code) {
  ZipError error;
  zip_error_set(error.get(), code, 0);
  return error.text();
}

std::string overLimit(uint64_t limit) { return "members exceed the limit of " + LimitText(limit); }

// A deflated member: its raw bytes, read from libzip a piece at a time,
// inflated by ISA-L straight into the final buffer, and the CRC and size
// recorded in the archive checked here, as libzip would. Fails with why the
// member cannot be read whole and correct.
Status inflateMember(zip_t* za, zip_uint64_t index, const zip_stat_t& st, uint64_t budget, uint64_t max_total,
                     std::string& content) {
  if (!(st.valid & ZIP_STAT_CRC) || !(st.valid & ZIP_STAT_SIZE))
    return Status::Error(zipErrorText(ZIP_ER_INCONS));
  ZipMember member(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
  if (!member) return Status::Error(zip_strerror(za));
  constexpr size_t kInputChunk = 256 * 1024;
  std::unique_ptr<uint8_t[]> input(new uint8_t[kInputChunk]);
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept
  state.avail_in = 0;
  bool input_done = false;
  size_t used = 0;
  while (state.block_state != ISAL_BLOCK_FINISH) {
    if (state.avail_in == 0 && !input_done) {
      zip_int64_t n = zip_fread(member.get(), input.get(), kInputChunk);
      if (n < 0) return Status::Error(zip_file_strerror(member.get()));
      input_done = n == 0;
      state.next_in = input.get();
      state.avail_in = static_cast<uint32_t>(n);
    }
    size_t room = std::min<size_t>(makeRoom(content, used), UINT32_MAX);
    state.next_out = reinterpret_cast<uint8_t*>(content.data() + used);
    state.avail_out = static_cast<uint32_t>(room);
    uint32_t before_in = state.avail_in;
    if (isal_inflate(&state) < 0) return Status::Error(zipErrorText(ZIP_ER_COMPRESSED_DATA));
    size_t produced = room - state.avail_out;
    used += produced;
    content.resize(used);
    if (used > budget) return Status::Error(overLimit(max_total));
    if (produced == 0 && before_in == 0 && input_done && state.block_state != ISAL_BLOCK_FINISH) {
      return Status::Error(zipErrorText(ZIP_ER_EOF));  // the data ends inside the stream
    }
  }
  if (used != st.size) return Status::Error(zipErrorText(ZIP_ER_INCONS));
  if (state.crc != st.crc) return Status::Error(zipErrorText(ZIP_ER_CRC));
  return Status::OK();
}

// A member in any other method libzip decompresses (stored, bzip2, xz, zstd),
// read through libzip, which checks the CRC at the end.
Status readThroughLibzip(zip_t* za, zip_uint64_t index, uint64_t budget, uint64_t max_total,
                         std::string& content) {
  ZipMember member(zip_fopen_index(za, index, 0));
  if (!member) return Status::Error(zip_strerror(za));
  size_t used = 0;
  for (;;) {
    size_t room = makeRoom(content, used);
    zip_int64_t n = zip_fread(member.get(), content.data() + used, room);
    if (n < 0) return Status::Error(zip_file_strerror(member.get()));  // damaged data, CRC mismatch
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > budget) return Status::Error(overLimit(max_total));
  }
  content.resize(used);
  return Status::OK();
}

// Reads one member whole. The buffer is reserved once from the recorded
// size, capped by what the member's bytes within the archive can expand to,
// and memory is only touched as data arrives. Fails when the member cannot be
// read in full and correct: a method libzip does not read, encryption,
// damaged data, a CRC or size mismatch, or more than `budget` bytes.
Result<std::string> readMember(zip_t* za, zip_uint64_t index, const zip_stat_t& st, uint64_t archive_size,
                               uint64_t budget, uint64_t max_total) {
  using R = Result<std::string>;
  if (!(st.valid & ZIP_STAT_COMP_METHOD)) return R::Error(zipErrorText(ZIP_ER_INCONS));
  const bool deflated = st.comp_method == ZIP_CM_DEFLATE;
  if (!deflated && !zip_compression_method_supported(static_cast<zip_int32_t>(st.comp_method), 0)) {
    return R::Error(zipErrorText(ZIP_ER_COMPNOTSUPP));
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return R::Error(zipErrorText(ZIP_ER_NOPASSWD));
  }

  uint64_t compressed = archive_size;
  if (st.valid & ZIP_STAT_COMP_SIZE) compressed = std::min<uint64_t>(st.comp_size, archive_size);
  uint64_t bound = st.comp_method == ZIP_CM_STORE ? compressed : compressed * kMaxDeflateRatio;
  uint64_t expected =
      (st.valid & ZIP_STAT_SIZE) ? std::min({st.size, bound, kMaxEntryReservation, budget}) : 0;
  std::string content;
  try {
    // One byte beyond the expected size, so the end is seen without growing.
    content.reserve(static_cast<size_t>(expected + 1));
    AdviseHugePages(content.data(), content.capacity());
    Status read = deflated ? inflateMember(za, index, st, budget, max_total, content)
                           : readThroughLibzip(za, index, budget, max_total, content);
    if (!read.ok()) return R::Error(read);
  } catch (const std::exception&) {  // bad_alloc, length_error
    return R::Error(zipErrorText(ZIP_ER_MEMORY));
  }
  return content;
}

}  // namespace

bool IsZip(std::string_view data) { return data.size() >= 2 && data[0] == 'P' && data[1] == 'K'; }

Result<FileMap> ExtractZip(std::string_view data, uint64_t max_total) {
  using R = Result<FileMap>;
  ZipError error;
  // libzip takes an empty buffer for a new, empty archive; a zip archive is
  // at least its 22-byte end record.
  if (data.size() < kEndRecordSize) {
    zip_error_set(error.get(), ZIP_ER_NOZIP, 0);
    return R::Error(error.text());
  }
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, error.get());
  if (source == nullptr) return R::Error(error.text());
  ZipArchive za(zip_open_from_source(source, ZIP_RDONLY, error.get()));
  if (!za) {
    zip_source_free(source);
    return R::Error(error.text());
  }

  FileMap files;
  uint64_t total = 0;  // bytes of all members read
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return R::Error("member " + std::to_string(i) + ": " + zip_strerror(za.get()));
    std::string_view name(raw);
    if (isDirectory(za.get(), index, name)) continue;
    zip_stat_t st;
    if (zip_stat_index(za.get(), index, ZIP_FL_ENC_RAW, &st) != 0) {
      return R::Error(std::string(name) + ": " + zip_strerror(za.get()));
    }
    Result<std::string> content = readMember(za.get(), index, st, data.size(), max_total - total, max_total);
    if (!content.ok()) return R::Error(std::string(name) + ": " + content.error());
    total += content.value().size();
    files.insert_or_assign(std::string(name), std::move(content).value());
  }
  return files;
}

}  // namespace dbfetch
