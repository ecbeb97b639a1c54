#include "internal/dbfetch/cvd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/allocation_probe.h"
#include "testing/fixtures.h"
#include "testing/info_signer.h"

namespace dbfetch {
namespace {

using vedevo::testing::CVDHeader;
using vedevo::testing::Gzip;
using vedevo::testing::MakeCVD;
using vedevo::testing::MakeInfo;
using vedevo::testing::MakeLegacyTar;
using vedevo::testing::MakeTar;
using vedevo::testing::TarEntry;
using vedevo::testing::TarFormat;
using vedevo::testing::TarFormatName;

constexpr TarFormat kAllFormats[] = {TarFormat::kV7, TarFormat::kUstar, TarFormat::kPax, TarFormat::kGnu};

TEST(UnpackCVDTest, HeaderIsRequired) {
  Result<FileMap> r = UnpackCVD(std::string(511, ' '));
  EXPECT_EQ(r.error(), "CVD 数据过短(无 512 字节头)");

  // Exactly the header: the gzip layer reports the end of its input.
  r = UnpackCVD(CVDHeader());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unexpected end of file");
}

// A .cld holds its tar plain (the updater's default) or gzip-compressed.
TEST(UnpackCLDTest, PlainOrGzipTar) {
  const std::vector<TarEntry> entries = {{"daily.hdb", "h\n"},
                                         {"daily.info", MakeInfo({{"daily.hdb", "h\n"}, {"x.NDB", "n"}})},
                                         {"sub/x.NDB", "n"}};
  for (TarFormat format : kAllFormats) {
    std::string tar = MakeTar(format, entries);
    for (const std::string& body : {tar, Gzip(tar)}) {
      Result<FileMap> r = UnpackCLD(CVDHeader() + body);
      ASSERT_TRUE(r.ok()) << TarFormatName(format) << ": " << r.error();
      EXPECT_EQ(r.value(), (FileMap{{"daily.hdb", "h\n"}, {"x.NDB", "n"}})) << TarFormatName(format);
    }
  }
  Result<FileMap> legacy = UnpackCLD(CVDHeader() + MakeLegacyTar(entries));
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_EQ(legacy.value().size(), 2u);
  // An empty body is an empty archive, without the .info a .cld must have;
  // a short one has no header.
  EXPECT_EQ(UnpackCLD(CVDHeader()).error(), "缺少 .info");
  EXPECT_EQ(UnpackCLD(std::string(511, ' ')).error(), "CVD 数据过短(无 512 字节头)");
}

TEST(UnpackCLDTest, DamageFailsAsAWhole) {
  std::string tar = MakeTar(TarFormat::kUstar, {{"a.hdb", std::string(3000, 'a')}, {"b.hdb", "b"}});
  std::string gz = Gzip(tar);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"plain tar cut inside a kept entry", tar.substr(0, 1500)},
      {"gzip cut short", gz.substr(0, gz.size() - 4)},
      {"not a tar", std::string(2048, 'x')},
  };
  for (const Case& c : cases) EXPECT_FALSE(UnpackCLD(CVDHeader() + c.body).ok()) << c.name;
  // A .cvd is never read as a plain tar.
  EXPECT_FALSE(UnpackCVD(CVDHeader() + tar).ok());
}

// ClamAV's updater writes a .cld's tar plain and without end-of-archive
// blocks, so a .cld cut at an entry boundary reads as a shorter archive:
// its .info, which lists every other file, tells.
TEST(UnpackCLDTest, TheInfoCatchesACutAtAnEntryBoundary) {
  const std::vector<TarEntry> files = {
      {"daily.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Eicar\n"},
      {"daily.ldb", "not kept, listed all the same"},
      {"daily.ndb", "Sig:0:*:414243\n"},
  };
  std::vector<TarEntry> entries = {{"COPYING", "license"}, {"daily.info", MakeInfo(files)}};
  entries.insert(entries.end(), files.begin(), files.end());
  const std::string tar = MakeLegacyTar(entries);
  Result<FileMap> whole = UnpackCLD(CVDHeader() + tar);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole.value(), (FileMap{{"daily.hdb", files[0].content}, {"daily.ndb", files[2].content}}));
  // A tar of the first entries is the whole one cut after them.
  for (size_t kept = 2; kept < entries.size(); ++kept) {
    const std::string cut = MakeLegacyTar(std::vector<TarEntry>(entries.begin(), entries.begin() + kept));
    ASSERT_EQ(tar.substr(0, cut.size()), cut);
    const std::string missing = entries[kept].name + ": 缺失";
    EXPECT_EQ(UnpackCLD(CVDHeader() + cut).error(), missing) << "cut before " << entries[kept].name;
    EXPECT_EQ(UnpackCLD(CVDHeader() + Gzip(cut)).error(), missing)
        << "gzip, cut before " << entries[kept].name;
    EXPECT_EQ(UnpackCVD(MakeCVD(cut)).error(), missing) << ".cvd, cut before " << entries[kept].name;
  }
}

// ClamAV's updater always writes the .info into a .cld, and ClamAV loads
// none without it: a .cld whose tar holds no .info at all (here one cut
// before it) fails, named by its database. A .cvd without one is taken as
// its tar reads.
TEST(UnpackCLDTest, WithoutItsInfoFails) {
  const std::vector<TarEntry> cuts[] = {
      {{"COPYING", "license"}},
      {{"COPYING", "license"}, {"daily.hdb", "h\n"}},
      {},
  };
  for (const std::vector<TarEntry>& entries : cuts) {
    const std::string tar = MakeLegacyTar(entries);
    for (const std::string& body : {tar, Gzip(tar)}) {
      FileMapSink sink;
      ContainerStream stream(ContainerKind::kCLD, sink);
      stream.NameDatabase("daily");
      ASSERT_TRUE(stream.Feed(CVDHeader() + body).ok()) << entries.size();
      EXPECT_EQ(stream.Finish().error(), "缺少 daily.info") << entries.size();
      EXPECT_EQ(UnpackCLD(CVDHeader() + body).error(), "缺少 .info") << entries.size();
    }
    EXPECT_TRUE(UnpackCVD(MakeCVD(tar)).ok()) << entries.size();
  }
  // Another database's .info is a .info all the same: what it lists is
  // checked.
  FileMapSink sink;
  ContainerStream stream(ContainerKind::kCLD, sink);
  stream.NameDatabase("main");
  ASSERT_TRUE(stream.Feed(CVDHeader() + MakeLegacyTar({{"daily.info", MakeInfo({})}})).ok());
  EXPECT_TRUE(stream.Finish().ok());
}

// Every file the .info lists, kept or not, must be in the archive with the
// size written, wherever the .info stands; a .info must read. Without one a
// container is taken as its tar reads.
TEST(UnpackCVDTest, TheInfoListsEveryFileWithItsSize) {
  const TarEntry hdb("daily.hdb", "hdb\n"), ldb("daily.ldb", "logical"), copying("COPYING", "license");
  const std::string info = MakeInfo({hdb, ldb});
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;  // empty: unpacks
  } cases[] = {
      {"the .info first", {copying, {"daily.info", info}, hdb, ldb}, ""},
      {"the .info last", {hdb, ldb, {"daily.info", info}}, ""},
      {"no .info", {hdb}, ""},
      {"a later file of the name counts",
       {{"daily.hdb", "short"}, ldb, {"x/daily.hdb", "hdb\n"}, {"d.info", info}},
       ""},
      {"a second .info is a file like any", {{"a.info", info}, hdb, ldb, {"b.info", "not read"}}, ""},
      {"a file not kept is missing", {{"daily.info", info}, hdb}, "daily.ldb: 缺失"},
      {"a directory is not a file",
       {{"daily.info", info}, hdb, {"daily.ldb", "", TarEntry::kDirectory}},
       "daily.ldb: 缺失"},
      {"a kept file is short",
       {{"daily.info", info}, {"daily.hdb", "hd"}, ldb},
       "daily.hdb: 大小不符（.info 为 4 字节，实为 2 字节）"},
      {"a file not kept is long",
       {{"daily.info", info}, hdb, {"daily.ldb", "logical!"}},
       "daily.ldb: 大小不符（.info 为 7 字节，实为 8 字节）"},
      {"a .info that does not read", {{"daily.info", info + "junk\n"}, hdb, ldb}, "daily.info: 第 4 行无效"},
      {"a .info that is not one", {{"daily.info", "info"}, hdb, ldb}, "daily.info: 第 1 行无效"},
      {"a .info too large",
       {{"daily.info", info + std::string(kMaxInfoSize, '#')}, hdb, ldb},
       "daily.info: 超过 256 KiB"},
  };
  for (const Case& c : cases) {
    for (TarFormat format : {TarFormat::kUstar, TarFormat::kGnu}) {
      Result<FileMap> r = UnpackCVD(MakeCVD(MakeTar(format, c.entries)));
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(r.value(), (FileMap{{"daily.hdb", "hdb\n"}})) << c.name;
      } else {
        EXPECT_EQ(r.error(), c.error) << c.name << ", " << TarFormatName(format);
      }
    }
  }
}

TEST(UnpackCVDTest, RejectsWhatIsNotGzipAfterTheHeader) {
  std::string tar = MakeTar(TarFormat::kUstar, {{"daily.hdb", "x\n"}});
  Result<FileMap> r = UnpackCVD(CVDHeader() + tar);
  EXPECT_EQ(r.error(), "incorrect header check");
  // A zlib stream is not a gzip member either.
  r = UnpackCVD(CVDHeader() + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  EXPECT_FALSE(r.ok());
}

// Which entries are kept and under which key, in every tar form.
TEST(UnpackCVDTest, KeepsSignatureFilesByExtensionAndBaseName) {
  std::string long_dir(120, 'd');
  std::string very_long_dir = std::string(150, 'e') + "/" + std::string(150, 'f');
  std::vector<TarEntry> entries = {
      {"COPYING", "license"},
      {"daily.info", MakeInfo({})},
      {"daily.hdb", "hdb\n"},
      {"DAILY.HSB", "upper\n"},
      {"sub/dir/x.ndb", "nested\n"},
      {"x.hdb.bak", "backup"},
      {"dir.hdb/readme", "readme"},
      {".hdb", "dot\n"},
      {"a.Mdb", "mixed case\n"},
      {"daily.ldb", "logical, not kept"},
      {long_dir + "/long.hdu", "long name\n"},
      {very_long_dir + "/verylong.hsu", "very long name\n"},
      {"dup/daily.hdb", "hdb replaced\n"},
      {"folder.hdb", "", TarEntry::kDirectory},
      {"link.hdb", "", TarEntry::kSymlink, "daily.hdb"},
      {"hard.hdb", "", TarEntry::kHardlink, "daily.hdb"},
      {"empty.ndb", ""},
  };
  const FileMap want = {
      {"daily.hdb", "hdb replaced\n"},
      {"DAILY.HSB", "upper\n"},
      {"x.ndb", "nested\n"},
      {".hdb", "dot\n"},
      {"a.Mdb", "mixed case\n"},
      {"long.hdu", "long name\n"},
      {"verylong.hsu", "very long name\n"},
      {"empty.ndb", ""},
  };
  for (TarFormat format : kAllFormats) {
    // v7 headers hold 100 bytes of name, ustar 255 split at a '/'; pax and
    // GNU write long-name records.
    size_t max_name = format == TarFormat::kV7 ? 99 : format == TarFormat::kUstar ? 255 : 4096;
    std::vector<TarEntry> usable;
    FileMap expected = want;
    for (const TarEntry& e : entries) {
      if (e.name.size() <= max_name) {
        usable.push_back(e);
      } else {
        expected.erase(std::string(BaseName(e.name)));
      }
    }
    Result<FileMap> r = UnpackCVD(MakeCVD(MakeTar(format, usable)));
    ASSERT_TRUE(r.ok()) << TarFormatName(format) << ": " << r.error();
    EXPECT_EQ(r.value(), expected) << TarFormatName(format);
  }
}

// Names are bytes: UTF-8 in pax records, and raw bytes in plain headers,
// come back exactly as recorded.
TEST(UnpackCVDTest, KeepsNamesByteForByte) {
  std::string utf8 = "签名/病毒.hdb";
  Result<FileMap> r = UnpackCVD(MakeCVD(MakeTar(TarFormat::kPax, {{utf8, "x\n"}})));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (FileMap{{"病毒.hdb", "x\n"}}));

  std::string latin1 = "caf\xe9.ndb";
  r = UnpackCVD(MakeCVD(MakeLegacyTar({{latin1, "y\n"}})));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (FileMap{{latin1, "y\n"}}));
}

TEST(UnpackCVDTest, EmptyArchives) {
  struct Case {
    const char* name;
    std::string tar;
  } cases[] = {
      {"end-of-archive blocks only", std::string(1024, '\0')},
      {"written by libarchive", MakeTar(TarFormat::kPax, {})},
      {"no bytes at all", ""},
  };
  for (const Case& c : cases) {
    Result<FileMap> r = UnpackCVD(MakeCVD(c.tar));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_TRUE(r.value().empty()) << c.name;
  }
}

TEST(UnpackCVDTest, ReadsTheMinimalTarOfTheOfficialTool) {
  std::string tar = MakeLegacyTar({{"COPYING", "license text"},
                                   {"main.hdb", std::string(1023, 'a')},
                                   {"sigs/", ""},
                                   {"main.ndb", std::string(2048, 'b')}});
  Result<FileMap> r = UnpackCVD(MakeCVD(tar));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (FileMap{{"main.hdb", std::string(1023, 'a')}, {"main.ndb", std::string(2048, 'b')}}));
}

TEST(UnpackCVDTest, ReadsMultiMemberGzipAsOneStream) {
  std::string tar =
      MakeTar(TarFormat::kUstar, {{"a.hdb", std::string(5000, 'a')}, {"b.hsb", std::string(7000, 'b')}});
  size_t cut = 1536;  // inside the first entry's data
  std::string container = CVDHeader() + Gzip(tar.substr(0, cut)) + Gzip(tar.substr(cut));
  Result<FileMap> r = UnpackCVD(container);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().at("a.hdb"), std::string(5000, 'a'));
  EXPECT_EQ(r.value().at("b.hsb"), std::string(7000, 'b'));
}

// Damage of every kind fails the whole container: nothing is delivered.
TEST(UnpackCVDTest, DamagedContainersFailAsAWhole) {
  std::string tar =
      MakeTar(TarFormat::kUstar,
              {{"first.hdb", "complete\n"}, {"big.ndb", std::string(100000, 'n')}, {"last.hdb", "after\n"}});
  std::string gz = Gzip(tar);
  std::string damaged = gz;
  damaged[damaged.size() / 2] ^= 0x55;
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 0x01;  // the CRC-32 in the trailer

  struct Case {
    const char* name;
    std::string container;
  } cases[] = {
      {"gzip cut inside a kept entry", CVDHeader() + gz.substr(0, gz.size() / 2)},
      {"tar cut inside a kept entry", MakeCVD(tar.substr(0, 512 * 3 + 50000))},
      {"deflate data damaged", CVDHeader() + damaged},
      {"gzip trailer checksum wrong", CVDHeader() + bad_crc},
      {"garbage after the first member", CVDHeader() + Gzip(tar.substr(0, 1024)) + "garbage!"},
      {"not a tar inside the gzip", MakeCVD(std::string(2048, 'x'))},
  };
  for (const Case& c : cases) {
    Result<FileMap> r = UnpackCVD(c.container);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(r.error().empty()) << c.name;
  }
}

// The tar archive ends (at its end blocks) before the gzip stream does: the
// stream is still read to its end and its trailer checked.
TEST(UnpackCVDTest, TheGzipTrailerIsAlwaysChecked) {
  std::string gz = Gzip(MakeTar(TarFormat::kUstar, {{"daily.hdb", "hash\n"}}));
  for (size_t cut = 1; cut <= 8; ++cut) {
    Result<FileMap> r = UnpackCVD(CVDHeader() + gz.substr(0, gz.size() - cut));
    EXPECT_EQ(r.error(), "unexpected end of file") << "trailer short by " << cut;
  }
  for (size_t at : {gz.size() - 8, gz.size() - 1}) {  // CRC-32, then length
    std::string bad = gz;
    bad[at] ^= 0x01;
    EXPECT_EQ(UnpackCVD(CVDHeader() + bad).error(), "incorrect data check") << at;
  }
  EXPECT_TRUE(UnpackCVD(CVDHeader() + gz).ok());
}

// A small container can expand to far more than it is; the kept files of one
// container are bounded in total, and the limit is checked as data arrives.
TEST(UnpackCVDTest, KeptFilesAreBoundedInTotal) {
  const std::string tar = MakeTar(TarFormat::kGnu, {{"a.hdb", std::string(600, 'a')},
                                                    {"skipped.ldb", std::string(100000, 's')},
                                                    {"b.ndb", std::string(400, 'b')}});
  EXPECT_TRUE(UnpackCVD(MakeCVD(tar), 1000).ok());  // exactly at the limit; skipped data is not held
  EXPECT_EQ(UnpackCVD(MakeCVD(tar), 999).error(), "kept files exceed the limit of 999 bytes");
  // A replaced file no longer counts.
  const std::string again =
      MakeTar(TarFormat::kUstar, {{"a.hdb", std::string(600, 'a')}, {"x/a.hdb", std::string(600, 'b')}});
  EXPECT_TRUE(UnpackCVD(MakeCVD(again), 600).ok());
  // Zeros: 64 MiB from a container of about 64 KiB; fails long before the end.
  const std::string zeros = MakeCVD(MakeTar(TarFormat::kPax, {{"zeros.ndb", std::string(64u << 20, '\0')}}));
  EXPECT_LT(zeros.size(), 100u * 1024);
  EXPECT_EQ(UnpackCVD(zeros, kMiB).error(), "kept files exceed the limit of 1 MiB");
}

TEST(UnpackCVDTest, DamagedTarHeaderFailsWithTheTarText) {
  std::string tar = MakeTar(TarFormat::kUstar, {{"a.hdb", "a\n"}, {"b.hdb", "b\n"}});
  tar[1024 + 148] ^= 0x07;  // checksum of the second header
  Result<FileMap> r = UnpackCVD(MakeCVD(tar));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Damaged tar archive");
}

// A header may claim any size; memory must follow the data, not the claim.
// Writes the checksum of the tar header at the start of `tar` anew, after a
// test has altered its fields.
void sealHeader(std::string& tar) {
  memset(&tar[148], ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  snprintf(&tar[148], 8, "%06o", sum);
}

TEST(UnpackCVDTest, HugeDeclaredSizeDoesNotAllocateIt) {
  std::string tar = MakeLegacyTar({{"huge.hdb", "tiny"}});
  // Claim 64 GiB in base-256 (GNU) form; the data is cut off right away.
  tar[124] = static_cast<char>(0x80);
  for (int i = 125; i < 136; ++i) tar[i] = 0;
  tar[131] = 0x10;  // 0x10 << 32 = 64 GiB
  sealHeader(tar);
  std::string container = MakeCVD(tar);
  vedevo::testing::LargestAllocation largest;
  Result<FileMap> r = UnpackCVD(container);
  // The data runs out long before the claim: the tar layer says so, rather
  // than the allocator failing on the claimed size, and nothing near the
  // claim was asked for: at most what the compressed bytes can deliver.
  EXPECT_EQ(r.error(), "Truncated tar archive");
  EXPECT_LE(largest.bytes(), container.size() * kMaxDeflateRatio + 2 * kMiB);
}

// A ustar header block for `name` of `size` bytes and type `type`.
std::string ustarHeader(const std::string& name, uint64_t size, char type) {
  std::string h(512, '\0');
  memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  memcpy(&h[100], "0000644", 7);
  snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
  memcpy(&h[136], "00000000000", 11);
  h[156] = type;
  memcpy(&h[257],
         "ustar\0"
         "00",
         8);
  sealHeader(h);
  return h;
}

// A PAX record, "LEN key=value\n", LEN counting itself.
std::string paxRecord(const std::string& key, const std::string& value) {
  size_t body = key.size() + value.size() + 3;
  size_t len = body + std::to_string(body).size();
  if (std::to_string(len).size() != std::to_string(body).size()) ++len;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// A GNU 1.0 sparse entry named `name` whose map in the data holds
// `entries` empty pieces ("0\n0\n" each), as the format allows.
std::string sparseMapBomb(const std::string& name, size_t entries) {
  std::string pax = paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
                    paxRecord("GNU.sparse.name", name) + paxRecord("GNU.sparse.realsize", "1");
  std::string map = std::to_string(entries) + "\n";
  map.reserve(map.size() + 4 * entries);
  for (size_t i = 0; i < entries; ++i) map += "0\n0\n";
  map = padded(map);
  return ustarHeader("./PaxHeaders/x", pax.size(), 'x') + padded(pax) +
         ustarHeader("GNUSparseFile.0/" + name, map.size(), '0') + map + std::string(1024, '\0');
}

// How far the peak memory of a child process running `f` rises above what
// it started with, in bytes.
uint64_t peakGrowthInChild(const std::function<void()>& f) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return UINT64_MAX;
  pid_t pid = fork();
  if (pid == 0) {
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    f();
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    long growth = (after.ru_maxrss - before.ru_maxrss) * 1024;
    (void)!write(pipe_fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(pipe_fds[1]);
  long growth = -1;
  bool read_ok = read(pipe_fds[0], &growth, sizeof growth) == sizeof growth;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return read_ok && growth >= 0 ? static_cast<uint64_t>(growth) : UINT64_MAX;
}

// Signature files are never sparse: a sparse entry, kept or not, fails the
// container, before libarchive can grow its map.
TEST(UnpackCVDTest, SparseEntries) {
  // Every sparse form GNU tar writes itself: data at 0 and at 1 MiB.
  vedevo::testing::TempDir dir;
  std::string file = dir.Join("sparse.ndb");
  int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "tail", 4, 1 << 20), 4);
  close(fd);
  for (const char* options : {"--format=gnu", "--format=pax --sparse-version=0.0",
                              "--format=pax --sparse-version=0.1", "--format=pax --sparse-version=1.0"}) {
    std::string tar_file = dir.Join("s.tar");
    ASSERT_EQ(system(("tar --sparse " + std::string(options) + " -C " + dir.path() + " -cf " + tar_file +
                      " sparse.ndb")
                         .c_str()),
              0);
    std::string tar = vedevo::testing::ReadFile(tar_file);
    Result<FileMap> r = UnpackCVD(MakeCVD(tar));
    EXPECT_EQ(r.error(), "tar: sparse.ndb: a sparse entry (signature containers hold none)") << options;
  }

  // A GNU 1.0 map: a small one is read and refused; one of a million empty
  // pieces (libarchive allocates a node for each as it reads them) is
  // stopped before it can grow, kept or not.
  EXPECT_EQ(UnpackCVD(MakeCVD(sparseMapBomb("x.txt", 10))).error(),
            "tar: x.txt: a sparse entry (signature containers hold none)");
  // Also where the map follows the data of a file in the same piece of
  // input, which libarchive would parse from what it holds.
  const std::string before = ustarHeader("a.hdb", 100, '0') + padded(std::string(100, 'a'));
  for (const std::string& lead : {std::string(), before}) {
    for (const char* name : {"x.hdb", "x.txt"}) {
      const std::string bomb = MakeCVD(lead + sparseMapBomb(name, 1000000));
      uint64_t growth = peakGrowthInChild([&] {
        Result<FileMap> r = UnpackCVD(bomb);
        if (r.error() != "tar: an entry's header exceeds the limit of 256 KiB") _exit(3);
      });
      EXPECT_LT(growth, 24 * kMiB) << name;
    }
  }
}

// Each kept file costs a file on disk: more than kMaxKeptFiles fail the
// container whole.
TEST(UnpackCVDTest, KeptFilesAreBoundedInNumber) {
  std::vector<TarEntry> entries;
  for (uint64_t i = 0; i < kMaxKeptFiles; ++i) entries.emplace_back("f" + std::to_string(i) + ".hdb", "x");
  std::string tar = MakeTar(TarFormat::kUstar, entries);
  Result<FileMap> r = UnpackCVD(MakeCVD(tar));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().size(), kMaxKeptFiles);
  entries.emplace_back("one-more.ndb", "x");
  EXPECT_EQ(UnpackCVD(MakeCVD(MakeTar(TarFormat::kUstar, entries))).error(),
            "kept files exceed the limit of 10000 files");
}

// The walk records every regular file, kept or not, in bounded memory: so
// many files, and so much of their names, and no more.
TEST(UnpackCVDTest, FilesSeenAreBounded) {
  std::vector<TarEntry> entries;
  for (uint64_t i = 0; i < kMaxTarFiles; ++i) entries.emplace_back("f" + std::to_string(i) + ".ldb", "");
  ASSERT_TRUE(UnpackCVD(MakeCVD(MakeTar(TarFormat::kUstar, entries))).ok());
  entries.emplace_back("one-more.cbc", "");
  EXPECT_EQ(UnpackCVD(MakeCVD(MakeTar(TarFormat::kUstar, entries))).error(),
            "archive files exceed the limit of 20000 files");

  std::vector<TarEntry> long_names;
  for (int i = 0; i < 4200; ++i) long_names.emplace_back(std::to_string(i) + std::string(1000, 'n'), "");
  EXPECT_EQ(UnpackCVD(MakeCVD(MakeTar(TarFormat::kPax, long_names))).error(),
            "archive file names exceed the limit of 4 MiB");
}

// With DigestFiles every regular file's size and SHA-256 are taken as it
// streams through, none of it held: 16 MiB of a file not kept cost no
// allocation near its size.
TEST(ContainerStreamTest, DigestsEveryFileWithoutHoldingIt) {
  const std::string big(16u << 20, '\0');
  const std::string info = MakeInfo({{"daily.hdb", "hdb\n"}, {"daily.ldb", big}});
  const std::string container = MakeCVD(
      MakeTar(TarFormat::kPax, {{"daily.hdb", "hdb\n"}, {"daily.ldb", big}, {"sub/daily.info", info}}));
  FileMapSink sink;
  ContainerStream stream(ContainerKind::kCVD, sink);
  stream.DigestFiles();
  vedevo::testing::LargestAllocation largest;
  Status fed = stream.Feed(container);
  ASSERT_TRUE(fed.ok()) << fed.error();
  Status finished = stream.Finish();
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_LT(largest.bytes(), 4 * kMiB);
  EXPECT_EQ(sink.files(), (FileMap{{"daily.hdb", "hdb\n"}}));
  const TarFilesSeen& seen = stream.files_seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.at("daily.hdb").size, 4u);
  EXPECT_TRUE(seen.at("daily.hdb").kept);
  EXPECT_EQ(seen.at("daily.ldb").size, big.size());
  EXPECT_FALSE(seen.at("daily.ldb").kept);
  SHA256Hasher hasher;
  hasher.Update(big);
  EXPECT_EQ(seen.at("daily.ldb").sha256, hasher.Finish().value());
  EXPECT_EQ(seen.at("daily.info").size, info.size());
  ASSERT_NE(stream.info(), nullptr);
  EXPECT_EQ(stream.info()->files.size(), 2u);
}

// The containers written by ClamAV's own tool, as the service ships them.
TEST(UnpackCVDTest, RealContainers) {
  struct Case {
    const char* file;
    std::vector<std::string> kept;
  } cases[] = {
      {"test-1.cvd", {"test.ndb"}},
      {"test-6.cvd", {"test.hdb", "test.hdu", "test.hsb", "test.hsu", "test.mdb", "test.ndb"}},
      {"bytecode.cvd", {"last.hdb"}},
  };
  for (const Case& c : cases) {
    std::string data = vedevo::testing::ReadFile(vedevo::testing::TestdataPath(c.file));
    ASSERT_FALSE(data.empty()) << "missing fixture " << c.file;
    Result<FileMap> r = UnpackCVD(data);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error();
    std::vector<std::string> names;
    for (const auto& [name, content] : r.value()) {
      names.push_back(name);
      EXPECT_FALSE(content.empty()) << c.file << " " << name;
    }
    EXPECT_EQ(names, c.kept) << c.file;
  }
}

}  // namespace
}  // namespace dbfetch
