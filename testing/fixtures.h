// Fixture builders for the tests: CVD containers in every tar form, gzip
// streams whole or damaged, zip archives from two independent writers, and
// temporary directories that clean up after themselves.
#ifndef VEDEVO_TESTING_FIXTURES_H_
#define VEDEVO_TESTING_FIXTURES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vedevo::testing {

// ---- tar and CVD ----

enum class TarFormat { kV7, kUstar, kPax, kGnu };
const char* TarFormatName(TarFormat format);

struct TarEntry {
  enum Kind { kFile, kDirectory, kSymlink, kHardlink };
  TarEntry(std::string name, std::string content = "", Kind kind = kFile, std::string target = "")
      : name(std::move(name)), content(std::move(content)), kind(kind), target(std::move(target)) {}
  std::string name;
  std::string content;  // files only
  Kind kind = kFile;
  std::string target;  // link target
};

// A tar archive written by libarchive in `format`, with end-of-archive blocks.
std::string MakeTar(TarFormat format, const std::vector<TarEntry>& entries);

// A minimal tar as ClamAV's own tool writes it: name, octal size and checksum
// only, NUL type flags, no magic and no end-of-archive blocks.
std::string MakeLegacyTar(const std::vector<TarEntry>& entries);

// A gzip member of `data`.
std::string Gzip(std::string_view data, int level = 6);

// The 512-byte container header of `version` built at `build_unix`, padded
// with spaces.
std::string CVDHeader(int64_t version = 27000, int64_t build_unix = 1765843200);

// CVDHeader(version, build_unix) + Gzip(tar).
std::string MakeCVD(std::string_view tar, int64_t version = 27000, int64_t build_unix = 1765843200);

// ---- zip ----

struct ZipMember {
  ZipMember(std::string name, std::string content, uint16_t method = 8, uint8_t made_by_system = 3,
            uint32_t external_attributes = 0100644u << 16, bool break_crc = false)
      : name(std::move(name)),
        content(std::move(content)),
        method(method),
        made_by_system(made_by_system),
        external_attributes(external_attributes),
        break_crc(break_crc) {}
  std::string name;
  std::string content;
  uint16_t method = 8;         // 0 stored, 8 deflated; anything else as written
  uint8_t made_by_system = 3;  // 0 MS-DOS, 3 Unix, 19 macOS
  uint32_t external_attributes = 0100644u << 16;
  bool break_crc = false;  // record a CRC that does not match the data
};

// A zip archive from our own minimal writer, exactly as the members say.
std::string MakeZip(const std::vector<ZipMember>& members);

// A zip archive written by libzip, compressing each (name, content) pair in
// `method` (8 deflate, 12 bzip2, ...).
std::string MakeZipWithLibzip(const std::vector<std::pair<std::string, std::string>>& files, int method = 8);

// ---- files ----

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A tmpfs of `bytes` mounted on the directory `path` while the object
// lives, for tests of a full disk. Needs root, as the tests run; throws
// when the mount fails, so the test fails.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, size_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

 private:
  std::string path_;
};

// `ascii` in UTF-16, little-endian, with its byte order mark: what some
// servers send in place of a text.
std::string UTF16LE(std::string_view ascii);

// How many times `part` stands in `text`, overlaps counted.
size_t Count(std::string_view text, std::string_view part);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
bool FileExists(const std::string& path);
// Names of the entries of a directory, sorted.
std::vector<std::string> ListDir(const std::string& path);

// A file of the repository's test data (internal/dbfetch/testdata): the real
// ClamAV containers.
std::string TestdataPath(std::string_view name);

}  // namespace vedevo::testing

#endif  // VEDEVO_TESTING_FIXTURES_H_
