#include "internal/dbfetch/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace dbfetch {
namespace {

constexpr uint64_t kMaxDeflateRatio = 1032;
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

// Reads one member whole into *out. The buffer is reserved once from the
// recorded size, capped by what the member's bytes within the archive can
// expand to, and memory is only touched as data arrives. Returns false when
// the member is to be left out.
bool readMember(zip_t* za, zip_uint64_t index, const zip_stat_t& st, uint64_t archive_size,
                std::string* out) {
  if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
      (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
    return false;
  }
  ZipMember member(zip_fopen_index(za, index, 0));
  if (!member) return false;

  uint64_t compressed = archive_size;
  if (st.valid & ZIP_STAT_COMP_SIZE) compressed = std::min<uint64_t>(st.comp_size, archive_size);
  uint64_t bound = st.comp_method == ZIP_CM_STORE ? compressed : compressed * kMaxDeflateRatio;
  uint64_t expected = (st.valid & ZIP_STAT_SIZE) ? std::min<uint64_t>(st.size, bound) : 0;
  constexpr size_t kChunk = 256 * 1024;
  std::string content;
  try {
    // One byte beyond the expected size, so the end is seen without growing.
    content.reserve(static_cast<size_t>(expected + 1));
    size_t used = 0;
    for (;;) {
      size_t room = content.capacity() - used;
      content.resize(used + (room >= 1 ? std::min(room, kChunk) : kChunk));
      zip_int64_t n = zip_fread(member.get(), content.data() + used, content.size() - used);
      if (n < 0) return false;  // damaged data or CRC mismatch
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    content.resize(used);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  *out = std::move(content);
  return true;
}

}  // namespace

bool IsZip(std::string_view data) {
  return data.size() >= 2 && data[0] == 'P' && data[1] == 'K';
}

Result<FileMap> ExtractZip(std::string_view data) {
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
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    std::string_view name(raw);
    if (isDirectory(za.get(), index, name)) continue;
    zip_stat_t st;
    if (zip_stat_index(za.get(), index, ZIP_FL_ENC_RAW, &st) != 0) continue;
    std::string content;
    if (!readMember(za.get(), index, st, data.size(), &content)) continue;
    files.insert_or_assign(std::string(name), std::move(content));
  }
  return files;
}

}  // namespace dbfetch
