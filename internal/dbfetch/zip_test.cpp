#include "internal/dbfetch/zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>

#include "testing/allocation_probe.h"
#include "testing/fixtures.h"

namespace dbfetch {
namespace {

using vedevo::testing::MakeZip;
using vedevo::testing::MakeZipWithLibzip;
using vedevo::testing::ZipMember;

TEST(IsZipTest, LooksAtTheFirstTwoBytesOnly) {
  struct Case {
    std::string data;
    bool zip;
  } cases[] = {{"", false},  {"P", false},         {"PX", false},       {"pk", false},
               {"PK", true}, {"PK\x03\x04", true}, {"PK damaged", true}};
  for (const Case& c : cases) EXPECT_EQ(IsZip(c.data), c.zip) << c.data;
}

TEST(ExtractZipTest, StoredAndDeflatedMembersKeepTheirRecordedNames) {
  std::string big(300000, 'x');
  std::string zip = MakeZip({
      {"full_md5.txt", "# header\nabc\n", 0},
      {"exports/full_sha256.txt", big, 8},
  });
  Result<FileMap> r = ExtractZip(zip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (FileMap{{"full_md5.txt", "# header\nabc\n"}, {"exports/full_sha256.txt", big}}));
}

TEST(ExtractZipTest, ReadsArchivesWrittenByLibzip) {
  Result<FileMap> r = ExtractZip(MakeZipWithLibzip({{"a.txt", "one\n"}, {"b.txt", "two\n"}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (FileMap{{"a.txt", "one\n"}, {"b.txt", "two\n"}}));
}

TEST(ExtractZipTest, LeavesOutDirectories) {
  std::string zip = MakeZip({
      {"dir/", "", 0, 3, 040755u << 16},
      {"unix-dir-attr", "", 0, 3, 040755u << 16},
      {"dos-dir-attr", "", 0, 0, 0x10},
      {"dos-file", "dos\n", 0, 0, 0x20},
      {"good.txt", "good\n", 8},
  });
  Result<FileMap> r = ExtractZip(zip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (FileMap{{"dos-file", "dos\n"}, {"good.txt", "good\n"}}));
}

TEST(ExtractZipTest, ReadsOtherMethodsThroughLibzip) {
  Result<FileMap> r = ExtractZip(MakeZipWithLibzip({{"full_md5.txt", "abc\ndef\n"}}, ZIP_CM_BZIP2));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (FileMap{{"full_md5.txt", "abc\ndef\n"}}));
}

// Sets the "encrypted" flag of the first member in both headers.
std::string markEncrypted(std::string zip) {
  zip[6] = static_cast<char>(zip[6] | 1);
  zip[zip.find("PK\x01\x02") + 8] |= 1;
  return zip;
}

// Damaged deflate data: the first block's type is the reserved one.
std::string breakDeflate(std::string zip) {
  size_t data = 30 + static_cast<unsigned char>(zip[26]);  // after the local header and name
  zip[data] = static_cast<char>(0xff);
  return zip;
}

// A member that cannot be read whole and correct fails the archive: a
// partial list must never pass for the whole one.
TEST(ExtractZipTest, AnUnreadableMemberFailsTheWhole) {
  const std::string list(5000, 'a');
  struct Case {
    const char* name;
    std::string zip;
    std::string error;
  } cases[] = {
      {"bad CRC, deflated", MakeZip({{"full.txt", list, 8, 3, 0100644u << 16, true}}), "full.txt: CRC error"},
      {"bad CRC, stored", MakeZip({{"full.txt", list, 0, 3, 0100644u << 16, true}}), "full.txt: CRC error"},
      {"damaged deflate data", breakDeflate(MakeZip({{"full.txt", list, 8}})),
       "full.txt: Compressed data invalid"},
      {"imploded", MakeZip({{"full.txt", list, 6}}), "full.txt: Compression method not supported"},
      {"unknown method", MakeZip({{"full.txt", list, 199}}), "full.txt: Compression method not supported"},
      {"encrypted", markEncrypted(MakeZip({{"full.txt", list, 8}})), "full.txt: No password provided"},
      {"bzip2 flag on other data", MakeZip({{"full.txt", list, 12}}), "full.txt: "},
  };
  for (const Case& c : cases) {
    Result<FileMap> r = ExtractZip(c.zip);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
  }
  // Readable members before and after do not save it.
  Result<FileMap> r = ExtractZip(MakeZip(
      {{"a.txt", "good\n", 8}, {"part-2.txt", list, 8, 3, 0100644u << 16, true}, {"c.txt", "good\n", 0}}));
  EXPECT_EQ(r.error(), "part-2.txt: CRC error");
}

TEST(ExtractZipTest, MembersAreBoundedInTotal) {
  std::string zip = MakeZip({{"a.txt", std::string(600, 'a'), 8}, {"b.txt", std::string(400, 'b'), 0}});
  EXPECT_TRUE(ExtractZip(zip, 1000).ok());
  EXPECT_EQ(ExtractZip(zip, 999).error(), "b.txt: members exceed the limit of 999 bytes");
  std::string zeros = MakeZip({{"zeros.txt", std::string(64u << 20, '\0'), 8}});
  EXPECT_LT(zeros.size(), 100u * 1024);
  EXPECT_EQ(ExtractZip(zeros, kMiB).error(), "zeros.txt: members exceed the limit of 1 MiB");
  std::string stored = MakeZip({{"stored.txt", std::string(3000, 's'), 0}});
  EXPECT_EQ(ExtractZip(stored, 2000).error(), "stored.txt: members exceed the limit of 2000 bytes");
}

TEST(ExtractZipTest, LaterMemberOfTheSameNameReplacesTheEarlier) {
  Result<FileMap> r = ExtractZip(MakeZip({{"a.txt", "first"}, {"a.txt", "second"}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (FileMap{{"a.txt", "second"}}));
}

TEST(ExtractZipTest, EmptyArchiveIsAnEmptyMap) {
  Result<FileMap> r = ExtractZip(MakeZip({}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().empty());
}

TEST(ExtractZipTest, FailsWithTheZipLayerTextWhenTheArchiveCannotBeOpened) {
  std::string zip = MakeZip({{"a.txt", "a"}});
  const char* cases[] = {"PK", "PK\x03\x04 and then no central directory at all", ""};
  for (const char* data : cases) {
    Result<FileMap> r = ExtractZip(data);
    EXPECT_FALSE(r.ok()) << data;
    EXPECT_EQ(r.error(), "Not a zip archive") << data;
  }
  // A central directory that points past the data.
  std::string cut = zip.substr(0, 10) + zip.substr(zip.size() - 22);
  EXPECT_FALSE(ExtractZip(cut).ok());
}

// A member may claim any size; memory must follow the compressed data.
TEST(ExtractZipTest, HugeRecordedSizeDoesNotAllocateIt) {
  std::string zip = MakeZip({{"liar.txt", "small", 0}});
  // Uncompressed size in the local header (offset 22) and central directory.
  size_t cd = zip.find("PK\x01\x02");
  for (size_t at : {size_t{22}, cd + 24}) {
    zip[at] = zip[at + 1] = zip[at + 2] = '\xff';
    zip[at + 3] = '\x7f';
  }
  vedevo::testing::LargestAllocation largest;
  Result<FileMap> r = ExtractZip(zip);
  EXPECT_TRUE(r.error().starts_with("liar.txt: ")) << r.error();  // it does not read back whole
  // Members are read through buffers of a fixed size, whatever they claim.
  EXPECT_LE(largest.bytes(), 256 * 1024u);
}

// Found by fuzzing: a central directory entry whose compressed size points
// far beyond the archive once made the reader reserve gigabytes.
TEST(ExtractZipTest, CompressedSizeBeyondTheArchiveIsNotTrusted) {
  static const char kCrafted[] =
      "\x50\x4b\x03\x04\x14\x00\x02\x00\x08\x00\x50\x11\x90\x5d\x9f\xa8\x17\xf8\x06\x00\x00\x00\x04\x00"
      "\x00\x00\x05\x00\x00\x00\x61\x2e\x74\x78\x74\xcb\xcf\x4b\xe5\x02\x00\x50\x4b\x03\x04\x14\x00\x02"
      "\x00\x08\x00\x50\x11\x90\x5d\x74\x08\x17\x96\x06\x00\x00\x00\x04\x00\x00\x00\x05\x00\x00\x00\x62"
      "\x2e\x74\x78\x74\x2b\x29\xcf\xe7\x02\x00\x50\x4b\x01\x02\x3f\x03\x14\x00\x02\x00\x08\x00\x50\x11"
      "\x90\x5d\x9f\xa8\x17\xf8\x06\x00\x00\x00\x04\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\xb6\x81\x00\x00\x00\x00\x61\x2e\x74\x78\x74\x50\x4b\x01\x02\x3f\x03\x14\x00\x02\x00\x08"
      "\x00\x50\x11\x90\x5d\x74\x08\x66\x75\x6c\x6c\x5f\x6d\x64\x32\x2e\x74\x05\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\xb6\x81\x29\x00\x00\x00\x61\x2e\x74\x78\x74\x50\x4b\x05\x06\x00\x00\x00\x00"
      "\x02\x00\x02\x00\x66\x00\x00\x00\x52\x00\x00\x00\x00\x00";
  vedevo::testing::LargestAllocation largest;
  Result<FileMap> r = ExtractZip(std::string_view(kCrafted, sizeof kCrafted - 1));
  EXPECT_FALSE(r.ok());
  // The whole archive, deflated at the densest, is all a member can be.
  EXPECT_LE(largest.bytes(), (sizeof kCrafted) * kMaxDeflateRatio + 512 * 1024);
}

// An archive in memory, read in place.
class Bytes : public RandomAccessSource {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  Result<size_t> ReadAt(uint64_t offset, void* buffer, size_t n) override {
    n = offset >= data_.size() ? 0 : std::min<size_t>(n, data_.size() - offset);
    memcpy(buffer, data_.data() + offset, n);
    return n;
  }

 private:
  std::string data_;
};

struct Collect : ByteSink {
  std::string text;
  Status Write(std::string_view data) override {
    text.append(data);
    return Status::OK();
  }
};

uint32_t little32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
void putLittle32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The one member's compressed size as the central directory records it,
// set to `size`.
std::string compressedSizeInDirectory(std::string zip, uint32_t size) {
  putLittle32(zip, zip.find("PK\x01\x02") + 20, size);
  return zip;
}

// The local header and data of the one member, then a copy of them whose
// data is damaged, which the central directory names instead.
std::string directoryPlacesACopy(const std::string& zip) {
  const size_t directory = zip.find("PK\x01\x02");
  std::string local = zip.substr(0, directory);
  std::string copy = local;
  copy[copy.size() / 2] ^= 0x55;
  std::string out = local + copy + zip.substr(directory);
  putLittle32(out, 2 * directory + 42, static_cast<uint32_t>(directory));  // the entry's local header
  const size_t end = out.find("PK\x05\x06");
  putLittle32(out, end + 16, little32At(out, end + 16) + static_cast<uint32_t>(directory));  // the directory
  return out;
}

// The first member is unpacked as the archive arrives; the central
// directory, once there, says whether that was the archive's content.
TEST(FirstMemberStreamTest, UnpacksWhileArrivingAndChecksAtTheEnd) {
  std::string list;
  for (int i = 0; i < 50000; ++i) list += std::to_string(i * 7919) + "aa44d88612fea8a8f36de82e1278abb02f\n";
  struct Case {
    const char* name;
    std::string zip;
    bool complete;
    bool matches;
  } cases[] = {
      {"deflated by libzip", MakeZipWithLibzip({{"full_sha256.txt", list}}), true, true},
      {"stored", MakeZip({{"full_md5.txt", list, 0}}), true, true},
      {"deflated, our writer", MakeZip({{"full_md5.txt", list, 8}}), true, true},
      {"empty member", MakeZip({{"full_md5.txt", "", 8}}), true, true},
      {"a second member", MakeZip({{"a.txt", list, 8}, {"b.txt", "x", 8}}), true, false},
      {"CRC recorded wrong", MakeZip({{"full_md5.txt", list, 8, 3, 0100644u << 16, true}}), true, false},
      {"bzip2", MakeZipWithLibzip({{"full_md5.txt", list}}, 12), false, false},
      {"compressed sizes that disagree", compressedSizeInDirectory(MakeZip({{"full_md5.txt", list, 8}}), 0),
       true, false},
      {"the directory places another copy", directoryPlacesACopy(MakeZip({{"full_md5.txt", list, 8}})), true,
       false},
      {"not a zip", "PK" + list, false, false},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{7}, size_t{1}}) {
      if (piece == 1 && c.zip.size() > 300000) continue;  // a byte at a time: small archives only
      Collect out;
      FirstMemberStream stream(out);
      for (size_t at = 0; at < c.zip.size(); at += piece)
        stream.Feed(std::string_view(c.zip).substr(at, piece));
      EXPECT_EQ(stream.Complete(), c.complete) << c.name << ", pieces of " << piece;
      Bytes archive(c.zip);
      EXPECT_EQ(stream.Matches(archive), c.matches) << c.name << ", pieces of " << piece;
      if (c.matches) {
        EXPECT_EQ(out.text, std::string(c.name) == "empty member" ? "" : list) << c.name;
      } else if (c.complete) {
        // StreamZip finds the archive is not what arrived first.
        FileMapSink sink;
        Status streamed = StreamZip(archive, sink);
        EXPECT_TRUE(!streamed.ok() || sink.files() != (FileMap{{stream.name(), out.text}})) << c.name;
      }
    }
  }
}

// The limit on members holds for the member unpacked as it arrives, to the
// byte and with StreamZip's text: a small archive cannot fill the disk
// before its central directory is in.
TEST(FirstMemberStreamTest, TheMemberIsBoundedAsItArrives) {
  struct Case {
    const char* name;
    std::string zip;
    uint64_t size;
  } cases[] = {
      {"deflated zeros", MakeZip({{"full_md5.txt", std::string(4u << 20, '\0'), 8}}), 4u << 20},
      {"stored", MakeZip({{"full_md5.txt", std::string(3000, 's'), 0}}), 3000},
  };
  for (const Case& c : cases) {
    for (uint64_t limit : {c.size, c.size - 1, uint64_t{1000}}) {
      Collect out;
      FirstMemberStream stream(out, limit);
      for (size_t at = 0; at < c.zip.size(); at += 512) stream.Feed(std::string_view(c.zip).substr(at, 512));
      const bool within = limit >= c.size;
      EXPECT_EQ(stream.Complete(), within) << c.name << ", limit " << limit;
      EXPECT_EQ(stream.failure(),
                within ? "" : "full_md5.txt: members exceed the limit of " + LimitText(limit))
          << c.name << ", limit " << limit;
      EXPECT_LE(out.text.size(), limit) << c.name;
      // StreamZip says the same of the whole archive.
      Bytes archive(c.zip);
      FileMapSink sink;
      EXPECT_EQ(StreamZip(archive, sink, limit).error(), stream.failure()) << c.name << ", limit " << limit;
    }
  }
  EXPECT_LT(cases[0].zip.size(), 8192u);  // a zip bomb, if a small one
}

}  // namespace
}  // namespace dbfetch
