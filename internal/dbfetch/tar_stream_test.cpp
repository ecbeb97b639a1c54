#include "internal/dbfetch/tar_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace dbfetch {
namespace {

using vedevo::testing::MakeTar;
using vedevo::testing::TarEntry;
using vedevo::testing::TarFormat;

// Records every call; may fail the n-th Write.
class RecordingSink : public FileSink {
 public:
  Status Begin(std::string_view name) override {
    files.emplace_back(std::string(name), "");
    return Status::OK();
  }
  Status Write(std::string_view data) override {
    writes.push_back(data.size());
    if (fail_at_write > 0 && writes.size() == fail_at_write)
      return Status::Error("write x.hdb: No space left");
    files.back().second.append(data);
    return Status::OK();
  }
  Status End() override { return Status::OK(); }

  std::vector<std::pair<std::string, std::string>> files;
  std::vector<size_t> writes;
  size_t fail_at_write = 0;
};

std::string pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 4093);
  return s;
}

// Feeds `data` in pieces of `piece` bytes, then finishes; the first failure.
Status feedAll(TarStream& tar, std::string_view data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    if (Status fed = tar.Feed(data.substr(at, piece)); !fed.ok()) return fed;
  }
  return tar.Finish();
}

// However small the pieces the network brings, the walk and the sink get
// them in large ones: one hand-off per piece is what made a run cost tens
// of thousands of thread wake-ups.
TEST(TarStreamTest, SmallInputReachesTheSinkInLargePieces) {
  const std::string big = pattern(8 << 20, 'a');
  const std::string tar = MakeTar(TarFormat::kPax, {{"db/big.hdb", big}, {"small.ndb", "x:0:*:41\n"}});
  for (size_t piece : {size_t{1} << 14, size_t{4093}, size_t{3} << 20}) {
    RecordingSink sink;
    TarStream stream(sink);
    ASSERT_TRUE(feedAll(stream, tar, piece).ok()) << piece;
    ASSERT_EQ(sink.files.size(), 2u);
    EXPECT_EQ(sink.files[0].first, "big.hdb");
    EXPECT_TRUE(sink.files[0].second == big) << piece;
    EXPECT_EQ(sink.files[1].second, "x:0:*:41\n");
    size_t small = 0;
    for (size_t n : sink.writes) small += n < 256 * 1024;
    // The first and last write of each file may be short.
    EXPECT_LE(small, 4u) << piece;
    EXPECT_LE(sink.writes.size(), (8u << 20) / (256 * 1024) + 4) << piece;
  }
}

// Headers are read a slice at a time, so large pieces do not count against
// a header's budget: a long PAX header lying across two pieces is read, at
// every offset tried.
TEST(TarStreamTest, HeadersAcrossPieceBoundaries) {
  for (size_t lead : {(1u << 20) - 700, (1u << 20) - 100 * 1024, (1u << 20) + 10, (2u << 20) - 1536}) {
    const std::string first = pattern(lead, 'q');
    const std::string long_name = std::string(200 * 1024, 'n') + ".hdb";
    const std::string tar = MakeTar(TarFormat::kPax, {{"a.ldb", first}, {long_name, "h:1:n\n"}});
    RecordingSink sink;
    TarStream stream(sink);
    Status done = feedAll(stream, tar, 1 << 16);
    ASSERT_TRUE(done.ok()) << lead << ": " << done.error();
    ASSERT_EQ(sink.files.size(), 1u);
    EXPECT_EQ(sink.files[0].first, long_name);
    EXPECT_EQ(stream.files_seen().at("a.ldb").size, lead);
  }
}

// A sink's failure ends the walk; it comes back from a later Feed or from
// Finish, and every call after it fails the same way, without waiting for
// input that is no longer read.
TEST(TarStreamTest, ASinkFailureEndsTheWalk) {
  const std::string tar = MakeTar(TarFormat::kUstar, {{"x.hdb", pattern(12 << 20, 'z')}});
  RecordingSink sink;
  sink.fail_at_write = 2;
  TarStream stream(sink);
  Status first = Status::OK();
  size_t at = 0;
  for (; at < tar.size() && first.ok(); at += 1 << 14)
    first = stream.Feed(std::string_view(tar).substr(at, 1 << 14));
  if (first.ok()) first = stream.Finish();
  EXPECT_EQ(first.error(), "write x.hdb: No space left");
  EXPECT_LT(at, tar.size()) << "the failure waited for the end of the input";
  EXPECT_EQ(stream.Feed(std::string(1 << 21, 'y')).error(), first.error());
  EXPECT_EQ(stream.Finish().error(), first.error());
  EXPECT_EQ(sink.writes.size(), 2u);
}

// A stream dropped in the middle of a walk, or before any input, ends its
// walk and its thread before it is gone (the sanitizers see the sink used
// after that).
TEST(TarStreamTest, AbandonedWalksEnd) {
  const std::string tar = MakeTar(TarFormat::kGnu, {{"x.hdb", pattern(5 << 20, 'k')}, {"y.ndb", "y"}});
  for (size_t cut : {size_t{0}, size_t{700}, tar.size() / 2, tar.size() - 1024}) {
    RecordingSink sink;
    {
      TarStream stream(sink);
      if (cut > 0) {
        ASSERT_TRUE(stream.Feed(std::string_view(tar).substr(0, cut)).ok()) << cut;
      }
    }
    EXPECT_LE(sink.files.size(), 1u) << cut;
  }
  // Cut short and finished: incomplete.
  RecordingSink sink;
  TarStream stream(sink);
  EXPECT_FALSE(feedAll(stream, std::string_view(tar).substr(0, tar.size() / 2), 1 << 16).ok());
}

}  // namespace
}  // namespace dbfetch
