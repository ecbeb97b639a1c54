/*
 * Builds test archives in memory and manages the files, directories and mounts that tests work on.
 * The archive builders return their bytes as a string, so they can be combined: MakeCVD puts the
 * output of Gzip behind that of CVDHeader, and takes a tar from either tar builder. Library calls
 * that fail inside a builder are mostly turned into exceptions by check(). TempDir and
 * SmallFileSystem tie a directory and a mount to the life of an object.
 */
#include "testing/fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vedevo::testing {
namespace {

// Throws, so that a test stops at the failed step instead of running on a half-built fixture.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}

// The write callback for libarchive: client is the output string given to archive_write_open, and
// returning the full length reports that all the bytes were taken.
la_ssize_t appendCallback(archive*, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Low byte first whatever the host's byte order, as zip wants it: 0x5821 is written as 21 58.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}

std::string rawDeflate(std::string_view data) {
  z_stream zs{};
  // Negative window bits give a bare deflate stream without zlib header or trailer, which is what
  // a zip member holds; the CRC goes into the zip headers instead.
  check(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  // deflateBound covers the worst case, so one deflate call with Z_FINISH can complete the stream;
  // the string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  check(deflate(&zs, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

const char* TarFormatName(TarFormat format) {
  switch (format) {
    case TarFormat::kV7:
      return "v7";
    case TarFormat::kUstar:
      return "ustar";
    case TarFormat::kPax:
      return "pax";
    case TarFormat::kGnu:
      return "gnu";
  }
  return "?";
}

std::string MakeTar(TarFormat format, const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  switch (format) {
    case TarFormat::kV7:
      archive_write_set_format_v7tar(a);
      break;
    case TarFormat::kUstar:
      archive_write_set_format_ustar(a);
      break;
    case TarFormat::kPax:
      archive_write_set_format_pax(a);
      break;
    case TarFormat::kGnu:
      archive_write_set_format_gnutar(a);
      break;
  }
  // A last block rounded to a multiple of 1 byte gets no filler, so the archive ends with its own
  // 512-byte records.
  archive_write_set_bytes_in_last_block(a, 1);
  check(archive_write_open(a, &out, nullptr, appendCallback, nullptr) == ARCHIVE_OK, "tar open");
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::kDirectory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_copy_symlink(entry, e.target.c_str());
        break;
      case TarEntry::kHardlink:
        // The entry stays a regular file and becomes a hard link through its link name. It gets no
        // size, and no data is written for it below.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_copy_hardlink(entry, e.target.c_str());
        break;
    }
    int rc = archive_write_header(a, entry);
    // libarchive's codes are zero or negative, with warnings above failures, so an entry written
    // with a warning is accepted.
    check(rc >= ARCHIVE_WARN, archive_error_string(a) ? archive_error_string(a) : "tar header");
    if (e.kind == TarEntry::kFile && !e.content.empty()) {
      check(archive_write_data(a, e.content.data(), e.content.size()) ==
                static_cast<la_ssize_t>(e.content.size()),
            "tar data");
    }
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks and flushes what is still buffered, so out is
  // complete only after this call.
  check(archive_write_close(a) == ARCHIVE_OK, "tar close");
  archive_write_free(a);
  return out;
}

std::string MakeLegacyTar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    // Starting from zeros leaves the fields not set below, the type flag among them, as NUL. The
    // kind and target of an entry are not looked at.
    char header[512] = {};
    // The name field is the first 100 bytes of the header; a name of exactly 100 fills it with no
    // NUL at the end.
    check(e.name.size() <= 100, "legacy tar name too long");
    memcpy(header, e.name.data(), e.name.size());
    // Size in octal, NUL-terminated, without zero padding, as sigtool does.
    snprintf(header + 124, 12, "%zo", e.content.size());
    // The checksum is taken with its own field read as eight spaces, so they must be in place
    // before the sum. Six octal digits and a NUL then overwrite seven of them, and the eighth
    // stays a space.
    memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    snprintf(header + 148, 8, "%06o", sum);
    out.append(header, sizeof header);
    out += e.content;
    // Pads to the next 512-byte boundary: 700 bytes of content get 324 more. The outer remainder
    // makes the padding 0, not 512, when the content already ends on a boundary.
    out.append((512 - e.content.size() % 512) % 512, '\0');
  }
  return out;
}

std::string Gzip(std::string_view data, int level) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer.
  check(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  check(deflate(&zs, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string CVDHeader(int64_t version, int64_t build_unix) {
  // Only the version and the build time vary. The other fields are fixed text, not worked out from
  // the tar that follows.
  std::string h = "ClamAV-VDB:16 Dec 2026 00-00 +0000:" + std::to_string(version) +
                  ":100:90:0123456789abcdef:sig:vedevo:" + std::to_string(build_unix);
  h.resize(512, ' ');
  return h;
}

std::string MakeCVD(std::string_view tar, int64_t version, int64_t build_unix) {
  return CVDHeader(version, build_unix) + Gzip(tar);
}

std::string MakeZip(const std::vector<ZipMember>& members) {
  // Local headers and data go to out while the matching directory records gather in central, which
  // is appended once all members are written.
  std::string out, central;
  for (const ZipMember& m : members) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.content.data()), static_cast<uInt>(m.content.size())));
    // XOR with a nonzero value changes the CRC whatever it was, so the recorded one cannot match.
    if (m.break_crc) crc ^= 0xdeadbeef;
    // Any method other than 8 is recorded as given but keeps the content as it is: a member with
    // method 12 is labelled 12 and holds plain bytes.
    std::string data = m.method == 8 ? rawDeflate(m.content) : m.content;
    // Taken before the local header is written, since the directory record must point at that
    // header's first byte.
    uint32_t offset = static_cast<uint32_t>(out.size());
    // The run of fields that local header and directory record share, in the same order; one
    // writer keeps the two in agreement.
    auto common = [&](std::string& s) {
      put16(s, 20);  // version needed
      put16(s, 0);   // flags
      put16(s, m.method);
      put16(s, 0);       // time
      put16(s, 0x5821);  // date
      put32(s, crc);
      put32(s, static_cast<uint32_t>(data.size()));
      put32(s, static_cast<uint32_t>(m.content.size()));
      put16(s, static_cast<uint16_t>(m.name.size()));
      put16(s, 0);  // extra length
    };
    put32(out, 0x04034b50);
    common(out);
    out += m.name;
    out += data;

    put32(central, 0x02014b50);
    // The high byte is the system, the low byte the zip version: Unix gives 3 << 8 | 20 = 0x0314.
    put16(central, static_cast<uint16_t>((m.made_by_system << 8) | 20));
    common(central);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, m.external_attributes);
    put32(central, offset);
    central += m.name;
  }
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The entry count stands twice, for this disk and for the whole archive, which are the same
  // here.
  put16(out, static_cast<uint16_t>(members.size()));
  put16(out, static_cast<uint16_t>(members.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string MakeZipWithLibzip(const std::vector<std::pair<std::string, std::string>>& files, int method) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  check(buffer != nullptr, "zip buffer");
  // zip_close drops the reference that the archive holds, so a second one is needed to read the
  // buffer back afterwards.
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  check(za != nullptr, "zip open");
  for (const auto& [name, content] : files) {
    // The 0 leaves the bytes owned by files. libzip reads them only in zip_close, so they must
    // stay unchanged until then.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    check(src != nullptr, "zip source");
    zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    check(index >= 0, "zip add");
    check(zip_set_file_compression(za, static_cast<zip_uint64_t>(index), method, 9) == 0, "zip method");
  }
  check(zip_close(za) == 0, "zip close");
  std::string out;
  check(zip_source_open(buffer) == 0, "zip reopen");
  char chunk[8192];
  for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vedevo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
  check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

std::string UTF16LE(std::string_view ascii) {
  std::string out = "\xff\xfe";
  // Each byte gets a zero high byte, which is right for ASCII only: "Hi" becomes ff fe 48 00 69
  // 00.
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

SmallFileSystem::SmallFileSystem(const std::string& path, size_t bytes) : path_(path) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  // The directory must already exist. When the mount fails the constructor throws, so the
  // destructor does not run and nothing is unmounted.
  if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    throw std::runtime_error("mount tmpfs on " + path + ": " + strerror(errno));
  }
}

// MNT_DETACH takes the mount out of the tree even while files on it are open; a plain unmount
// would fail as busy.
SmallFileSystem::~SmallFileSystem() { umount2(path_.c_str(), MNT_DETACH); }

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, as an exception leaving a
  // destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  // Searching on from at + 1 counts overlaps: "aa" stands twice in "aaa". An empty part matches at
  // each position and at the end, so "abc" gives 4.
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::string content;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return content;
  struct stat st;
  // The size is only a hint for reserving; the loop reads to the end, so a file that reports 0
  // bytes is still read.
  if (fstat(fileno(f), &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
  fclose(f);
  return content;
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  check(out.good(), "write file");
}

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows links: a directory counts as existing, a link to a missing target does not.
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec a directory that cannot be opened gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// VEDEVO_TESTDATA must be a string literal, because it is joined to "/" at compile time.
std::string TestdataPath(std::string_view name) { return VEDEVO_TESTDATA "/" + std::string(name); }

}  // namespace vedevo::testing
