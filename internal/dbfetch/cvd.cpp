#include "internal/dbfetch/cvd.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "internal/dbfetch/gzip_reader.h"
#include "internal/dbfetch/huge_pages.h"
#include "internal/dbfetch/limits.h"

namespace dbfetch {
namespace {

// The signature file kinds the server loads from the output directory.
constexpr std::array<std::string_view, 6> keepExtensions = {
    ".hdb",  // MD5 file-hash signatures
    ".hsb",  // SHA file-hash signatures
    ".ndb",  // extended body signatures
    ".hdu",  // MD5 file-hash signatures, potentially unwanted applications
    ".hsu",  // SHA file-hash signatures, potentially unwanted applications
    ".mdb",  // PE section-hash signatures
};

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveDeleter>;

// Where the tar walk takes its bytes from: a gzip stream (every .cvd, and a
// compressed .cld) or the plain tar of a .cld.
class TarSource {
 public:
  virtual ~TarSource() = default;
  // The next piece: its size (> 0), 0 at the end, -1 on failure (error()).
  virtual long Read(const void** data) = 0;
  // The failure text; empty while nothing has failed.
  virtual const std::string& error() const = 0;
  // An upper bound on the bytes still to come.
  virtual uint64_t MaxRemainingOutput() const = 0;
};

class GzipSource : public TarSource {
 public:
  explicit GzipSource(std::string_view input) : gz_(input) {}
  long Read(const void** data) override { return gz_.Read(data); }
  const std::string& error() const override { return gz_.error(); }
  uint64_t MaxRemainingOutput() const override { return gz_.MaxRemainingOutput(); }

 private:
  GzipReader gz_;
};

class PlainSource : public TarSource {
 public:
  explicit PlainSource(std::string_view input) : rest_(input) {}
  long Read(const void** data) override {
    // Pieces of a bounded size, as the gzip source hands them out.
    constexpr size_t kPiece = 1 << 20;
    size_t n = std::min(rest_.size(), kPiece);
    *data = rest_.data();
    rest_.remove_prefix(n);
    return static_cast<long>(n);
  }
  const std::string& error() const override { return error_; }
  uint64_t MaxRemainingOutput() const override { return rest_.size(); }

 private:
  std::string_view rest_;
  const std::string error_;
};

la_ssize_t readCallback(archive*, void* client, const void** buffer) {
  return static_cast<TarSource*>(client)->Read(buffer);
}

// The error of the failed call: the gzip layer's own when it is the cause,
// otherwise the tar layer's.
std::string archiveError(archive* a, const TarSource& gz) {
  if (!gz.error().empty()) return gz.error();
  const char* msg = archive_error_string(a);
  return msg ? msg : "tar: unknown error";
}

std::string overLimit(uint64_t limit) { return "kept files exceed the limit of " + LimitText(limit); }

// Reads the current entry's data into one buffer sized once from its
// declared size, but never beyond what the remaining stream can deliver, nor
// beyond kMaxEntryReservation (a larger entry, real or not, grows as it
// arrives). Fails as soon as the entry grows past `budget` bytes, what is
// left of `max_total`.
Result<std::string> readEntry(archive* a, archive_entry* entry, const TarSource& gz, uint64_t budget,
                              uint64_t max_total) {
  std::string content;
  uint64_t bound = gz.MaxRemainingOutput();
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
    uint64_t declared = static_cast<uint64_t>(archive_entry_size(entry));
    try {
      content.reserve(static_cast<size_t>(std::min({declared, bound, kMaxEntryReservation, budget + 1})));
      AdviseHugePages(content.data(), content.capacity());
    } catch (const std::exception&) {
      return Result<std::string>::Error("out of memory");
    }
  }
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Result<std::string>::Error(archiveError(a, gz));
    if (offset < 0 || static_cast<uint64_t>(offset) > content.size() + bound) {
      // A sparse hole larger than anything the container could hold.
      return Result<std::string>::Error("tar: sparse entry larger than the archive can hold");
    }
    if (static_cast<uint64_t>(offset) + size > budget)
      return Result<std::string>::Error(overLimit(max_total));
    try {
      if (static_cast<size_t>(offset) > content.size()) content.resize(offset, '\0');
      content.replace(offset, std::min(size, content.size() - offset), static_cast<const char*>(block), size);
    } catch (const std::exception&) {  // bad_alloc, length_error
      return Result<std::string>::Error("out of memory");
    }
  }
  return content;
}

}  // namespace

bool HasKeptExtension(std::string_view name) {
  size_t dot = name.find_last_of("/.");
  if (dot == std::string_view::npos || name[dot] == '/') return false;
  std::string_view ext = name.substr(dot);
  return std::any_of(keepExtensions.begin(), keepExtensions.end(),
                     [ext](std::string_view k) { return equalsIgnoringASCIICase(ext, k); });
}

std::string_view BaseName(std::string_view name) {
  if (name.empty()) return ".";
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

namespace {

// Walks the tar archive that `gz` delivers and keeps the signature files;
// then reads `gz` through to its end.
Result<FileMap> unpackTar(TarSource& gz, uint64_t max_total) {
  using R = Result<FileMap>;
  ArchiveReader reader(archive_read_new());
  if (!reader) return R::Error("tar: cannot allocate reader");
  archive* a = reader.get();
  // Tar only, no further decompression filters; an empty stream is an empty
  // archive.
  archive_read_support_format_tar(a);
  archive_read_support_format_empty(a);
  if (archive_read_open(a, &gz, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
    return R::Error(archiveError(a, gz));
  }

  FileMap files;
  uint64_t total = 0;  // bytes of the files held in `files`
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_RETRY (a damaged header the reader could skip) is a failure
    // here: nothing of a damaged container is trusted.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return R::Error(archiveError(a, gz));

    // Regular files only; a hard link is reported as a regular file with a
    // link target, and is not one.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) path = archive_entry_pathname_utf8(entry);
    if (path == nullptr) continue;
    std::string_view name(path);
    if (!HasKeptExtension(name)) continue;  // its data is skipped, never read

    std::string key(BaseName(name));
    if (auto earlier = files.find(key); earlier != files.end()) {
      total -= earlier->second.size();  // about to be replaced
      earlier->second = std::string();
    }
    Result<std::string> content = readEntry(a, entry, gz, max_total - total, max_total);
    if (!content.ok()) return R::Error(content.error());
    total += content.value().size();
    files.insert_or_assign(std::move(key), std::move(content).value());
  }

  // The tar archive may end before the gzip stream does: read the stream
  // through to its end, so that its trailer (CRC-32 and length) is checked.
  const void* rest = nullptr;
  long n;
  while ((n = gz.Read(&rest)) > 0) {
  }
  if (n < 0) return R::Error(gz.error());
  return files;
}

constexpr char kTooShort[] = "CVD 数据过短(无 512 字节头)";

}  // namespace

Result<FileMap> UnpackCVD(std::string_view container, uint64_t max_total) {
  if (container.size() < kCVDHeaderSize) return Result<FileMap>::Error(kTooShort);
  GzipSource gz(container.substr(kCVDHeaderSize));
  return unpackTar(gz, max_total);
}

bool IsGzip(std::string_view data) { return data.size() >= 2 && data[0] == '\x1f' && data[1] == '\x8b'; }

Result<FileMap> UnpackCLD(std::string_view container, uint64_t max_total) {
  if (container.size() < kCVDHeaderSize) return Result<FileMap>::Error(kTooShort);
  std::string_view body = container.substr(kCVDHeaderSize);
  if (IsGzip(body)) {
    GzipSource gz(body);
    return unpackTar(gz, max_total);
  }
  PlainSource plain(body);
  return unpackTar(plain, max_total);
}

}  // namespace dbfetch
