/*
 * Exercises the parsing, signature check and application of patches, on real test data and on
 * small scripts built in place. Real containers are inflated through GzipStream and ToTar into a
 * TarStream, and the resulting FileMap goes to MemoryCdiffFiles, which holds the files while
 * scripts edit them. Tables of cases pair an input with either the result it must give or text its
 * error must contain. For a file too large to keep in memory, GeneratedFile makes lines as they
 * are read and keeps just a SHA-256 of what is written. ApplyCdiff is handed a bare script with no
 * signature, so the chain test parses, verifies and then applies, in that order.
 */
#include "internal/dbfetch/cdiff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/dbfetch/cvd.h"
#include "internal/dbfetch/gzip_stream.h"
#include "internal/dbfetch/info.h"
#include "internal/dbfetch/stream.h"
#include "internal/dbfetch/tar_stream.h"
#include "testing/allocation_probe.h"
#include "testing/fixtures.h"
#include "testing/memory_cdiff_files.h"

namespace dbfetch {
namespace {

using vedevo::testing::Gzip;
using vedevo::testing::MemoryCdiffFiles;
using vedevo::testing::ReadFile;
using vedevo::testing::TestdataPath;

// A .cdiff of `script` as ClamAV's tool writes one, its header's LEN given.
std::string makeCdiff(std::string_view script, int64_t version = 2, int64_t length = -1,
                      std::string_view dsig = "abc") {
  // A negative length stands for the script's true size; passing another value makes a header that
  // disagrees with the gzip data behind it.
  if (length < 0) length = static_cast<int64_t>(script.size());
  // The compressed bytes may themselves contain ':', which is why the parser looks for the last
  // one; `dsig` must therefore hold no ':' or the cut would fall inside it.
  return "ClamAV-Diff:" + std::to_string(version) + ":" + std::to_string(length) + ":" + Gzip(script) + ":" +
         std::string(dsig);
}

// Feeds a container's inflated body to its tar walk.
class ToTar : public ByteSink {
 public:
  // Keeps a reference, so the TarStream must outlive this sink.
  explicit ToTar(TarStream& tar) : tar_(tar) {}
  // An error in the tar walk is handed back as the sink's own status, so whoever writes to the
  // sink learns of it.
  Status Write(std::string_view data) override { return tar_.Feed(data); }

 private:
  TarStream& tar_;
};

// The files of a real container a patch may edit: the kept ones, and its
// .info.
FileMap containerFiles(const std::string& file) {
  std::string cvd = ReadFile(TestdataPath(file));
  EXPECT_GT(cvd.size(), kCVDHeaderSize) << file;
  // EXPECT_GT records a failure but does not leave the function, and ASSERT_GT cannot be used in
  // one that returns a value. This return stops the work, since substr throws when its start lies
  // past the end.
  if (cvd.size() <= kCVDHeaderSize) return {};
  // The chain is built from its far end: each stage refers to the next one, so the sink must exist
  // before the tar walk, and that before the inflater. Destruction then runs in the reverse order.
  FileMapSink sink;
  TarStream tar(sink);
  ToTar to_tar(tar);
  GzipStream gzip(to_tar);
  Status s = gzip.Feed(std::string_view(cvd).substr(kCVDHeaderSize));
  // The inflater is finished before the tar walk it feeds, and each step runs only if the one
  // before succeeded, so `s` keeps the first error.
  if (s.ok()) s = gzip.Finish();
  if (s.ok()) s = tar.Finish();
  EXPECT_TRUE(s.ok()) << file << ": " << s.error();
  FileMap files = sink.files();
  EXPECT_EQ(tar.info_name(), "test.info") << file;
  // The .info text is taken from the tar walk and added under its own name, because the patches
  // edit that file along with the database files and the comparison must cover it.
  files[tar.info_name()] = tar.info_text();
  return files;
}

// The .info is admitted by its exact name beside the extension test, so that MemoryCdiffFiles
// applies edits to it; were they skipped, the chain would end with the .info of version 1.
bool keptOrInfo(std::string_view name) { return HasKeptExtension(name) || name == "test.info"; }

// ClamAV's own test chain: test-1 patched by test-2 then test-3 is test-3,
// byte for byte, .info included, and no unkept file is read or written.
TEST(CdiffTest, RealChainGivesTheWholeContainer) {
  // One set of files is carried through both rounds. The line numbers in test-3.cdiff count lines
  // in the result of test-2.cdiff, so the order 2, 3 matters, and a failed round ends the test
  // rather than letting the next patch a wrong base.
  MemoryCdiffFiles files(containerFiles("test-1.cvd"), keptOrInfo);
  for (int version : {2, 3}) {
    std::string name = "test-" + std::to_string(version) + ".cdiff";
    Result<Cdiff> cdiff = ParseCdiff(ReadFile(TestdataPath(name)));
    ASSERT_TRUE(cdiff.ok()) << name << ": " << cdiff.error();
    EXPECT_EQ(cdiff.value().version, version);
    EXPECT_TRUE(VerifyCdiff(cdiff.value()).ok()) << name;
    Status applied = ApplyCdiff(cdiff.value().script, files);
    ASSERT_TRUE(applied.ok()) << name << ": " << applied.error();
  }
  FileMap expected = containerFiles("test-3.cvd");
  // Fixing the count keeps the equality below from passing on two maps that are both empty or both
  // short of files.
  ASSERT_EQ(expected.size(), 7u);  // six kept files and test.info
  EXPECT_EQ(files.files(), expected);
  for (const std::string& name : files.touched()) EXPECT_TRUE(keptOrInfo(name)) << name;

  // The patched .info is ClamAV's own, signed, for version 3.
  Result<DatabaseInfo> info = ParseDatabaseInfo(files.files()["test.info"]);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_TRUE(info.value().header.starts_with("ClamAV-VDB:22 Jun 2021 20-40 -0400:3:"));
  ASSERT_TRUE(info.value().has_dsig);
  // The .info carries a signature of its own, checked under ClamAVInfoKey and not the key
  // VerifyCdiff uses by default. It holds only if the patched text is right down to the byte.
  EXPECT_TRUE(DigestSignatureHolds(info.value().signed_digest, info.value().dsig, ClamAVInfoKey()));
}

TEST(CdiffTest, LegacySignatureHoldsOnlyForTheBytesSigned) {
  std::string real = ReadFile(TestdataPath("test-2.cdiff"));
  ASSERT_TRUE(real.starts_with("ClamAV-Diff:2:"));
  Result<Cdiff> cdiff = ParseCdiff(real);
  ASSERT_TRUE(cdiff.ok()) << cdiff.error();
  EXPECT_EQ(cdiff.value().dsig.size(), 341u);
  // Not under another of ClamAV's keys.
  EXPECT_EQ(VerifyCdiff(cdiff.value(), ClamAVInfoKey()).error(), kInvalidSignature);

  // "ClamAV-Diff:" takes 12 bytes, so offset 12 is the version digit '2'. The other two offsets
  // count back from the end and fall within the 341 bytes of signature.
  struct Case {
    const char* name;
    size_t offset;  // of the byte changed
  } cases[] = {
      {"version in the header", 12},
      {"a byte of the signature", real.size() - 10},
      {"the signature's last digit", real.size() - 1},
  };
  for (const Case& c : cases) {
    std::string forged = real;
    // The byte is sure to change: a '3' becomes '4' and anything else becomes '3'. The version 2
    // thus turns into 3, still a readable header, so the parse must succeed and the fault must
    // show in VerifyCdiff alone.
    forged[c.offset] = forged[c.offset] == '3' ? '4' : '3';
    Result<Cdiff> parsed = ParseCdiff(forged);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
    EXPECT_EQ(VerifyCdiff(parsed.value()).error(), kInvalidSignature) << c.name;
  }
}

TEST(CdiffTest, ParseReadsHeaderScriptAndSignature) {
  // The signature here is just five characters of text: ParseCdiff returns it as it stands, and
  // whether it verifies is left to VerifyCdiff.
  std::string file = makeCdiff("OPEN a.hdb\nADD x\nCLOSE\n", 27001, -1, "SIG+/");
  Result<Cdiff> cdiff = ParseCdiff(file);
  ASSERT_TRUE(cdiff.ok()) << cdiff.error();
  EXPECT_EQ(cdiff.value().version, 27001);
  EXPECT_EQ(cdiff.value().script, "OPEN a.hdb\nADD x\nCLOSE\n");
  EXPECT_EQ(cdiff.value().dsig, "SIG+/");
  SHA256Hasher hasher;
  // The digest is recomputed from the file's own bytes up to, but not including, the last ':'.
  // That covers the header and the compressed data, not the decompressed script.
  hasher.Update(std::string_view(file).substr(0, file.rfind(':')));
  Result<SHA256Digest> digest = hasher.Finish();
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(cdiff.value().signed_digest, digest.value());
}

TEST(CdiffTest, ParseRefusesWhatDoesNotRead) {
  // This script is 23 bytes long, the LEN written in the headers spelled out below; 22 and 24 sit
  // one byte to either side of it.
  const std::string script = "OPEN a.hdb\nADD x\nCLOSE\n";
  // Used for the oversized file. The letters appended to it hold no ':', so they lengthen the
  // signature far past 350 bytes as well; the error expected is the one for the file's size, so
  // that check has to come first.
  std::string whole = makeCdiff(script);
  std::string gz = Gzip(script);
  // In the case of a length over the bound the script is still 23 bytes, so the refusal must rest
  // on the LEN in the header and not on the amount decompressed.
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"empty", "", "cdiff 头无效"},
      {"other magic", "ClamAV-VDB:2:23:" + gz + ":abc", "cdiff 头无效"},
      // Everything after it as in a good one.
      {"other magic of the same length", "ClamAV-Patch:2:23:" + gz + ":abc", "cdiff 头无效"},
      {"version not a number", "ClamAV-Diff:x:23:" + gz + ":abc", "cdiff 头无效"},
      {"length missing", "ClamAV-Diff:2::" + gz + ":abc", "cdiff 头无效"},
      {"header only", "ClamAV-Diff:2:23:", "cdiff 没有签名"},
      {"no signature", "ClamAV-Diff:2:23:" + gz, "cdiff 没有签名"},
      {"empty signature", "ClamAV-Diff:2:23:" + gz + ":", "cdiff 没有签名"},
      {"signature of 351 bytes", makeCdiff(script, 2, -1, std::string(351, 'a')), "超过 350 字节"},
      {"script longer than its length", makeCdiff(script, 2, 22), "长于头中所写的 22 字节"},
      {"script shorter than its length", makeCdiff(script, 2, 24), "短于头中所写的 24 字节"},
      {"length over the bound", makeCdiff(script, 2, kMaxCdiffScript + 1), "超过 8 MiB"},
      {"gzip cut short", "ClamAV-Diff:2:23:" + gz.substr(0, gz.size() - 4) + ":abc",
       "unexpected end of file"},
      {"not gzip", "ClamAV-Diff:2:23:" + std::string(script) + ":abc", "incorrect header check"},
      {"file over the bound", whole + std::string(kMaxCdiffFile, 'a'), "cdiff 超过 8 MiB"},
  };
  for (const Case& c : cases) {
    Result<Cdiff> cdiff = ParseCdiff(c.file);
    ASSERT_FALSE(cdiff.ok()) << c.name;
    // Matching a part of the text lets the gzip layer's own wording be checked without fixing what
    // surrounds it.
    EXPECT_NE(cdiff.error().find(c.error), std::string::npos) << c.name << ": " << cdiff.error();
  }
  // 350 bytes of signature are still one.
  EXPECT_TRUE(ParseCdiff(makeCdiff(script, 2, -1, std::string(350, 'a'))).ok());
}

// Scripts applied to small files: a.hdb and b.hdb are kept, c.ldb is not.
TEST(CdiffTest, ApplyScripts) {
  // Line numbers do not shift as edits are listed. From one, two, three, four, the script with
  // XCHG 3, DEL 1 and DEL 4 leaves two, THREE, and then five and six are appended, although ADD
  // five came first. For an unkept file just the form counts: DEL 5 passes on a file of one line,
  // while DEL one fails. 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold.
  struct Case {
    const char* name;
    FileMap before;
    // A std::string rather than a C string, so that one case can carry a NUL inside a name; that
    // case gives its length, 12, explicitly because the literal would otherwise be cut at the NUL.
    std::string script;
    FileMap after;      // when it applies
    // Null marks a case that must apply; the loop chooses by this pointer, so `after` is ignored
    // whenever an error is given.
    const char* error;  // otherwise, a part of the error
  } cases[] = {
      {"ADD creates a file",
       {},
       "OPEN a.hdb\nADD x\nADD y z\nADD \nCLOSE\n",
       {{"a.hdb", "x\ny z\n\n"}},
       nullptr},
      {"ADD with nothing after it adds nothing",
       {{"a.hdb", "1\n"}},
       "OPEN a.hdb\nADD\nCLOSE\n",
       {{"a.hdb", "1\n"}},
       nullptr},
      {"OPEN and CLOSE alone create nothing", {}, "OPEN a.hdb\nCLOSE\n", {}, nullptr},
      {"DEL",
       {{"a.hdb", "one\ntwo\nthree\n"}},
       "OPEN a.hdb\nDEL 2 tw\nCLOSE\n",
       {{"a.hdb", "one\nthree\n"}},
       nullptr},
      {"DEL takes one field as its prefix",
       {{"a.hdb", "one two\nx\n"}},
       "OPEN a.hdb\nDEL 1 one three four\nCLOSE\n",
       {{"a.hdb", "x\n"}},
       nullptr},
      {"an empty prefix matches any line",
       {{"a.hdb", "1\n2\n"}},
       "OPEN a.hdb\nDEL 2 \nCLOSE\n",
       {{"a.hdb", "1\n"}},
       nullptr},
      {"XCHG keeps the spaces of the new line",
       {{"a.hdb", "one\ntwo\n"}},
       "OPEN a.hdb\nXCHG 2 t a  b \nCLOSE\n",
       {{"a.hdb", "one\na  b \n"}},
       nullptr},
      {"edits by the numbers of the file opened, then the additions",
       {{"a.hdb", "one\ntwo\nthree\nfour\n"}},
       "OPEN a.hdb\nADD five\nXCHG 3 th THREE\nDEL 1 on\nDEL 4 f\nADD six\nCLOSE\n",
       {{"a.hdb", "two\nTHREE\nfive\nsix\n"}},
       nullptr},
      {"a later edit of a line replaces the earlier",
       {{"a.hdb", "one\ntwo\n"}},
       "OPEN a.hdb\nDEL 2 tw\nXCHG 2 t TWO\nCLOSE\n",
       {{"a.hdb", "one\nTWO\n"}},
       nullptr},
      {"a line number may start with '+'",
       {{"a.hdb", "1\n2\n"}},
       "OPEN a.hdb\nDEL +1 1\nCLOSE\n",
       {{"a.hdb", "2\n"}},
       nullptr},
      {"a file reopened reads its new version",
       {{"a.hdb", "1\n"}},
       "OPEN a.hdb\nADD 2\nCLOSE\nOPEN a.hdb\nDEL 2 2\nCLOSE\n",
       {{"a.hdb", "1\n"}},
       nullptr},
      {"ADD alone keeps a last line without '\\n'",
       {{"a.hdb", "1\n2"}},
       "OPEN a.hdb\nADD x\nCLOSE\n",
       {{"a.hdb", "1\n2x\n"}},
       nullptr},
      {"the last CLOSE needs no '\\n'", {}, "OPEN a.hdb\nADD x\nCLOSE", {{"a.hdb", "x\n"}}, nullptr},
      {"comments are skipped and counted",
       {{"a.hdb", "1\n"}},
       "# one\n#\nOPEN a.hdb\nBOGUS\n",
       {},
       "脚本第 4 行: 未知命令 \"BOGUS\""},
      {"MOVE",
       {{"a.hdb", "h\nA\nB\nC\nD\n"}, {"b.hdb", "h2\n"}},
       "MOVE a.hdb b.hdb 2 A 4 C\n",
       {{"a.hdb", "h\nD\n"}, {"b.hdb", "h2\nA\nB\nC\n"}},
       nullptr},
      {"MOVE into an unkept file still deletes",
       {{"a.hdb", "h\nA\nB\nC\n"}, {"c.ldb", "old\n"}},
       "MOVE a.hdb c.ldb 2 A 3 B\n",
       {{"a.hdb", "h\nC\n"}, {"c.ldb", "old\n"}},
       nullptr},
      {"UNLINK", {{"a.hdb", "1\n"}, {"b.hdb", "2\n"}}, "UNLINK a.hdb\n", {{"b.hdb", "2\n"}}, nullptr},
      {"edits of an unkept file are skipped",
       {{"c.ldb", "1\n"}},
       "OPEN c.ldb\nDEL 5 nothing\nXCHG 9 x y\nADD z\nCLOSE\nUNLINK c.ldb\n",
       {{"c.ldb", "1\n"}},
       nullptr},

      {"prefix mismatch",
       {{"a.hdb", "one\ntwo\n"}},
       "OPEN a.hdb\nDEL 1 on\nXCHG 2 tx y\nCLOSE\n",
       {},
       "脚本第 3 行 XCHG: \"a.hdb\" 第 2 行不以 \"tx\" 开头"},
      {"a prefix longer than its line",
       {{"a.hdb", "on\n"}},
       "OPEN a.hdb\nDEL 1 one\nCLOSE\n",
       {},
       "不以 \"one\" 开头"},
      {"a line beyond the end",
       {{"a.hdb", "one\n"}},
       "OPEN a.hdb\nDEL 2 x\nCLOSE\n",
       {},
       "脚本第 2 行 DEL: \"a.hdb\" 没有第 2 行"},
      {"line 0", {{"a.hdb", "one\n"}}, "OPEN a.hdb\nXCHG 0 x y\nCLOSE\n", {}, "没有第 0 行"},
      {"an edit of a file not there", {}, "OPEN a.hdb\nDEL 1 x\nCLOSE\n", {}, "没有第 1 行"},
      {"edits of a file whose last line has no '\\n'",
       {{"a.hdb", "1\n2"}},
       "OPEN a.hdb\nDEL 1 1\nCLOSE\n",
       {},
       "末行没有换行符"},
      {"OPEN ../x", {}, "OPEN ../x\n", {}, "脚本第 1 行 OPEN: 文件名无效 \"../x\""},
      {"OPEN a path", {}, "OPEN dir/a.hdb\n", {}, "文件名无效"},
      {"OPEN a hidden file", {}, "OPEN .vedevo.info\n", {}, "文件名无效"},
      {"OPEN ..", {}, "OPEN ..\n", {}, "文件名无效"},
      {"OPEN an empty name", {}, "OPEN \n", {}, "文件名无效"},
      {"OPEN a NUL", {}, std::string("OPEN a\0.hdb\n", 12), {}, "文件名无效 \"a\\x00.hdb\""},
      {"UNLINK ../x", {}, "UNLINK ../x\n", {}, "文件名无效"},
      {"MOVE to ../x", {{"a.hdb", "1\n2\n"}}, "MOVE a.hdb ../x 1 1 2 2\n", {}, "文件名无效"},
      {"MOVE from an unkept file",
       {{"c.ldb", "1\n2\n"}, {"a.hdb", ""}},
       "MOVE c.ldb a.hdb 1 1 2 2\n",
       {},
       "源文件 \"c.ldb\" 不在保留的文件之列"},
      {"MOVE within one file", {{"a.hdb", "1\n2\n"}}, "MOVE a.hdb a.hdb 1 1 2 2\n", {}, "相同"},
      {"MOVE to a file not there", {{"a.hdb", "1\n2\n"}}, "MOVE a.hdb b.hdb 1 1 2 2\n", {}, "不存在"},
      {"MOVE whose end does not match",
       {{"a.hdb", "1\n2\n"}, {"b.hdb", ""}},
       "MOVE a.hdb b.hdb 1 1 2 3\n",
       {},
       "第 2 行不以 \"3\" 开头"},
      {"MOVE of one line never ends",
       {{"a.hdb", "1\n2\n"}, {"b.hdb", ""}},
       "MOVE a.hdb b.hdb 1 1 1 1\n",
       {},
       "没有从第 1 行到第 1 行的一段"},
      {"MOVE with a file open",
       {{"a.hdb", "1\n2\n"}, {"b.hdb", ""}},
       "OPEN a.hdb\nMOVE a.hdb b.hdb 1 1 2 2\n",
       {},
       "尚未关闭"},
      {"UNLINK of a file not there", {}, "UNLINK a.hdb\n", {}, "不存在"},
      {"unknown command", {}, "OPEN a.hdb\nDELETE 1 x\n", {}, "未知命令 \"DELETE\""},
      {"a blank line", {}, "OPEN a.hdb\n\nCLOSE\n", {}, "脚本第 2 行: 未知命令 \"\""},
      {"a CR before the line end", {}, "OPEN a.hdb\nCLOSE\r\n", {}, "未知命令 \"CLOSE\\x0d\""},
      {"a file left open", {}, "OPEN a.hdb\nADD x\n", {}, "脚本第 1 行 OPEN: \"a.hdb\" 直到脚本结束仍未关闭"},
      {"OPEN with a file open", {}, "OPEN a.hdb\nOPEN b.hdb\n", {}, "尚未关闭"},
      {"ADD with no file open", {}, "ADD x\n", {}, "没有打开的文件"},
      {"CLOSE with no file open", {}, "CLOSE\n", {}, "没有打开的文件"},
      {"a last line with no '\\n'", {{"a.hdb", "1\n"}}, "UNLINK a.hdb", {}, "缺少参数"},
      {"DEL without a prefix", {}, "OPEN a.hdb\nDEL 1\n", {}, "缺少参数"},
      {"XCHG without a new line", {}, "OPEN a.hdb\nXCHG 1 x\n", {}, "缺少参数"},
      {"a line number not a number", {}, "OPEN c.ldb\nDEL one x\n", {}, "行号无效 \"one\""},
      {"a line number too large", {}, "OPEN c.ldb\nDEL 18446744073709551616 x\n", {}, "行号无效"},
  };
  // Everything but .ldb counts as kept, so a name that a script newly creates, such as a.hdb, is
  // kept too.
  auto kept = [](std::string_view name) { return !name.ends_with(".ldb"); };
  for (const Case& c : cases) {
    MemoryCdiffFiles files(c.before, kept);
    Status status = ApplyCdiff(c.script, files);
    if (c.error == nullptr) {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error();
      EXPECT_EQ(files.files(), c.after) << c.name;
      // Comparing contents would miss a file that was read, or rewritten with the same bytes. This
      // also covers the MOVE into c.ldb, which deletes from its source without touching the
      // destination.
      EXPECT_EQ(files.touched().count("c.ldb"), 0u) << c.name;
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      // The files are not compared after a failure, since ApplyCdiff makes no promise about what
      // they then hold.
      EXPECT_NE(status.error().find(c.error), std::string::npos) << c.name << ": " << status.error();
    }
  }
}

// What a script writes is bounded by what it can honestly need: four times
// the files it touches, each counted once as it was, plus twice the script,
// plus 1 MiB. A script that rewrites a file over and over fails at the
// first write past it, and says so.
TEST(CdiffTest, WritesAreBoundedByTheFilesTouched) {
  // a.hdb, of kSize bytes, rewritten kRewrites times: as it is (line 1
  // exchanged for itself), but for the last time, which makes that line
  // "x" or "xy". A comment pads the script so that the bound falls exactly
  // on the last byte written (with "x"), or one byte short of it ("xy").
  constexpr uint64_t kSize = 64 * 1024;
  // The least count that works: 20 rewrites write 1310720 bytes, exactly four times kSize plus 1
  // MiB, and the script's own share would put the bound above that. The 21st leaves 65536 bytes to
  // be matched by twice the script's size.
  constexpr uint64_t kRewrites = 21;
  const std::string block = "OPEN a.hdb\nXCHG 1 x x\nCLOSE\n";
  std::string file;
  while (file.size() < kSize) file += "x\n";
  struct Rewrites {
    std::string script;
    uint64_t written = 0;
    std::string after;  // a.hdb
  };
  // `slack` is how many bytes the bound falls short of what is written. The bound is even, while
  // the longer variant writes an odd total, so that one needs a slack of 1 for the padding to
  // divide evenly.
  auto rewrites = [&](bool longer, uint64_t slack) {
    const std::string last = longer ? "OPEN a.hdb\nXCHG 1 x xy\nCLOSE\n" : block;
    Rewrites r;
    r.written = kRewrites * kSize + (longer ? 1 : 0);
    r.after = longer ? "xy\n" + file.substr(2) : file;
    // The bound with the comment left out. For the plain variant it is 262144 + 2 * 588 + 1048576
    // = 1311896, against 1376256 bytes written.
    const uint64_t fixed =
        4 * kSize + 2 * ((kRewrites - 1) * block.size() + last.size()) + kCdiffWriteAllowance;
    // These are unsigned values: were the bound already higher, the subtractions below would wrap
    // round. The margin of 4 also leaves room for the comment's '#' and '\n'.
    EXPECT_GT(r.written, fixed + slack + 4);
    EXPECT_EQ((r.written - fixed - slack) % 2, 0u);
    // The comment's bytes, its '#' and '\n' included.
    const uint64_t comment = (r.written - fixed - slack) / 2;
    // Each byte of comment raises the bound by two. The plain variant needs (1376256 - 1311896) /
    // 2 = 32180 of them, which brings the script to 32768 bytes. Being one line, the comment
    // shifts the later line numbers by just 1.
    r.script = "#" + std::string(comment - 2, 'c') + "\n";
    // Starts at 1 because the last rewrite is added separately below, making kRewrites in all.
    for (uint64_t i = 1; i < kRewrites; ++i) r.script += block;
    r.script += last;
    return r;
  };
  const Rewrites at_bound = rewrites(false, 0), past_bound = rewrites(true, 1);

  // A file the script creates counts nothing: each ADD rewrites all of it.
  const std::string line(1000, 'n');
  std::string growing;
  // Each round adds 1024 bytes of script and a line of 1001 bytes, so 50 rounds would write 1001 *
  // 1275 = 1276275 bytes. The bound is 2 * 51200 + 1048576 = 1150976, passed in round 48. Counting
  // the new file at its final size would raise the bound enough to let the script through.
  for (int i = 0; i < 50; ++i) growing += "OPEN new.hdb\nADD " + line + "\nCLOSE\n";

  // Twenty KiB of OPEN, ADD, CLOSE against a file of 4 MiB: hours without
  // a bound.
  std::string big;
  while (big.size() < 4 * 1024 * 1024) big += "0123456789abcdef0123456789abcdef:68:Test.Sig\n";
  // The script holds 891 rewrites of 4 MiB or slightly more each. The bound is a little over 17
  // MiB, so the fifth rewrite must fail.
  std::string loop;
  while (loop.size() < 20 * 1024) loop += "OPEN a.hdb\nADD x\nCLOSE\n";

  struct Case {
    const char* name;
    std::string before;  // a.hdb
    std::string script;
    std::string after;   // a.hdb, when it applies
    std::string error;   // a part of the error; empty when it applies
    bool whole = false;  // ... or all of it
  } cases[] = {
      {"writes up to the bound", file, at_bound.script, at_bound.after, "", false},
      {"a byte past it", file, past_bound.script, "",
       "脚本第 " + std::to_string(1 + 3 * kRewrites) + " 行 CLOSE: 写入超过上限 " +
           std::to_string(past_bound.written - 1) + " 字节（所涉文件原有 " + std::to_string(kSize) +
           " 字节的 4 倍 + 脚本 " + std::to_string(past_bound.script.size()) + " 字节的 2 倍 + 1 MiB）",
       true},
      {"a created file counts nothing", file, growing, "", "写入超过上限 ", false},
      {"rewrites of a big file", big, loop, "", "写入超过上限 ", false},
  };
  for (const Case& c : cases) {
    MemoryCdiffFiles files(
        {{"a.hdb", c.before}}, [](std::string_view) { return true; }, 64 * 1024);
    Status status = ApplyCdiff(c.script, files);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error();
      EXPECT_EQ(files.files()["a.hdb"], c.after) << c.name;
    } else if (status.ok()) {
      // Records the failure and goes on, so that the remaining cases still run.
      ADD_FAILURE() << c.name << ": applied";
    } else if (c.whole) {
      EXPECT_EQ(status.error(), c.error) << c.name;
    } else {
      EXPECT_NE(status.error().find(c.error), std::string::npos) << c.name << ": " << status.error();
    }
  }
}

// A file of `lines` numbered lines, generated as it is read.
class NumberedLines : public CdiffReader {
 public:
  explicit NumberedLines(uint64_t lines) : lines_(lines) {}
  // A line is 5 bytes of "line ", 12 digits and a '\n', 18 in all; PatchingStreamsTheFile divides
  // by that to size its file. The largest 64-bit number has 20 digits and still fits the buffer.
  static std::string Line(uint64_t n) {
    char text[32];
    snprintf(text, sizeof text, "line %012llu\n", static_cast<unsigned long long>(n));
    return text;
  }
  Result<size_t> Read(char* buffer, size_t size) override {
    size_t n = 0;
    while (n < size) {
      if (pending_.empty()) {
        // Tested only when nothing is pending, so the tail of the last line is delivered before a
        // call returns 0.
        if (next_ > lines_) break;
        pending_ = Line(next_++);
      }
      size_t k = std::min(size - n, pending_.size());
      memcpy(buffer + n, pending_.data(), k);
      pending_.erase(0, k);
      n += k;
    }
    return n;
  }

 private:
  uint64_t lines_;
  uint64_t next_ = 1;
  std::string pending_;
};

// Takes the SHA-256 of what is written.
class DigestWriter : public CdiffWriter {
 public:
  // Both targets belong to the caller and must outlive the writer: ApplyCdiff owns and destroys
  // the writer, and the test reads the digest and the flag afterwards.
  explicit DigestWriter(SHA256Hasher& hasher, bool& closed) : hasher_(hasher), closed_(closed) {}
  Status Write(std::string_view data) override {
    hasher_.Update(data);
    return Status::OK();
  }
  Status Close() override {
    closed_ = true;
    return Status::OK();
  }

 private:
  SHA256Hasher& hasher_;
  bool& closed_;
};

class GeneratedFile : public CdiffFiles {
 public:
  explicit GeneratedFile(uint64_t lines) : lines_(lines) {}
  bool Kept(std::string_view) override { return true; }
  Result<std::unique_ptr<CdiffReader>> Open(std::string_view) override {
    return std::unique_ptr<CdiffReader>(new NumberedLines(lines_));
  }
  Result<std::unique_ptr<CdiffWriter>> Create(std::string_view) override {
    return std::unique_ptr<CdiffWriter>(new DigestWriter(hasher, closed));
  }
  // The script used with this class has no UNLINK, so an unexpected call fails the patch instead
  // of passing unnoticed.
  Status Remove(std::string_view) override { return Status::Error("not here"); }
  SHA256Hasher hasher;
  bool closed = false;

 private:
  uint64_t lines_;
};

// A file of 32 MiB is patched through pieces: no request for memory comes
// near its size, and what comes out is the file with its edits.
TEST(CdiffTest, PatchingStreamsTheFile) {
  // The division rounds down to 1864135 lines, or 33554430 bytes, 2 short of 32 MiB.
  constexpr uint64_t kLines = 32 * 1024 * 1024 / 18;  // lines of 18 bytes
  GeneratedFile file(kLines);
  const std::string script =
      "OPEN big.hdb\nDEL 2 line 0000\nXCHG " + std::to_string(kLines - 1) + " line new\nADD last\nCLOSE\n";
  Status status = Status::OK();
  // Declared outside the block so that they outlive the probe, whose span is kept to the one call.
  // The chunks of over 1 MiB built further down would otherwise count against the limit.
  size_t largest = 0;
  {
    vedevo::testing::LargestAllocation probe;
    status = ApplyCdiff(script, file);
    largest = probe.bytes();
  }
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(file.closed);
  // 256 KiB is 1/128 of the file, so a single buffer holding the file, or even a hundredth of it,
  // would fail here.
  EXPECT_LT(largest, 256u * 1024);

  SHA256Hasher expected;
  std::string chunk;
  for (uint64_t n = 1; n <= kLines; ++n) {
    if (n == 2) continue;
    chunk += n == kLines - 1 ? std::string("new\n") : NumberedLines::Line(n);
    // Flushing at about 1 MiB keeps the test's own memory low. Where the pieces are cut does not
    // alter a SHA-256, so they need not match the sizes ApplyCdiff writes.
    if (chunk.size() > (1 << 20)) {
      expected.Update(chunk);
      chunk.clear();
    }
  }
  expected.Update(chunk + "last\n");
  Result<SHA256Digest> want = expected.Finish(), got = file.hasher.Finish();
  ASSERT_TRUE(want.ok() && got.ok());
  EXPECT_EQ(got.value(), want.value());
}

}  // namespace
}  // namespace dbfetch
