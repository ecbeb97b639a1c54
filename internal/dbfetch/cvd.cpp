#include "internal/dbfetch/cvd.h"

#include <algorithm>
#include <memory>
#include <new>

#include "internal/dbfetch/gzip_stream.h"
#include "internal/dbfetch/limits.h"

namespace dbfetch {
namespace {

constexpr char kTooShort[] = "CVD 数据过短(无 512 字节头)";

Result<FileMap> unpackWhole(ContainerKind kind, std::string_view container, uint64_t max_total) {
  FileMapSink sink;
  ContainerStream stream(kind, sink, max_total);
  if (Status fed = stream.Feed(container); !fed.ok()) return Result<FileMap>::Error(fed);
  if (Status finished = stream.Finish(); !finished.ok()) return Result<FileMap>::Error(finished);
  return std::move(sink.files());
}

}  // namespace

// The inflated tar goes on to the tar walk.
class ContainerStream::ToTar : public ByteSink {
 public:
  explicit ToTar(TarStream& tar) : tar_(tar) {}
  Status Write(std::string_view data) override { return tar_.Feed(data); }

 private:
  TarStream& tar_;
};

ContainerStream::ContainerStream(ContainerKind kind, FileSink& sink, uint64_t max_total, uint64_t max_files)
    : kind_(kind), tar_(sink, max_total, max_files), to_tar_(new ToTar(tar_)) {}

ContainerStream::~ContainerStream() = default;

Status ContainerStream::Feed(std::string_view data) {
  if (!error_.empty()) return Status::Error(error_);
  Status status = feed(data);
  if (!status.ok()) error_ = status.error();
  return status;
}

Status ContainerStream::feed(std::string_view data) {
  if (header_.size() < kCVDHeaderSize) {
    size_t n = std::min(data.size(), kCVDHeaderSize - header_.size());
    header_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (data.empty()) return Status::OK();
  if (!gzip_ && !plain_) {
    // A .cvd is always gzip; a .cld is gzip when it starts with the magic,
    // so its first two bytes are held back until they tell.
    if (kind_ == ContainerKind::kCVD) {
      gzip_ = std::make_unique<GzipStream>(*to_tar_);
    } else {
      size_t take = std::min(data.size(), 2 - lead_.size());
      lead_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (lead_.size() < 2) return Status::OK();
      if (Status decided = decide(); !decided.ok()) return decided;
    }
  }
  if (gzip_) return gzip_->Feed(data);
  return tar_.Feed(data);
}

Status ContainerStream::decide() {
  std::string lead = std::move(lead_);
  lead_.clear();
  if (IsGzip(lead)) {
    gzip_ = std::make_unique<GzipStream>(*to_tar_);
    return gzip_->Feed(lead);
  }
  plain_ = true;
  return tar_.Feed(lead);
}

Status ContainerStream::Finish() {
  if (!error_.empty()) return Status::Error(error_);
  Status status = finish();
  if (!status.ok()) error_ = status.error();
  return status;
}

Status ContainerStream::finish() {
  if (header_.size() < kCVDHeaderSize) return Status::Error(kTooShort);
  if (!gzip_ && !plain_) {
    if (kind_ == ContainerKind::kCVD) {
      gzip_ = std::make_unique<GzipStream>(*to_tar_);  // no body: its end-of-input error
    } else if (!lead_.empty()) {
      if (Status decided = decide(); !decided.ok()) return decided;  // one byte: plain
    }
  }
  // The tar archive may end before the gzip stream does: the whole stream
  // has been read, so its trailer (CRC-32 and length) is checked here.
  if (gzip_) {
    if (Status inflated = gzip_->Finish(); !inflated.ok()) return inflated;
  }
  if (Status walked = tar_.Finish(); !walked.ok()) return walked;
  return checkInfo();
}

// Every file the .info lists must be there, whole. A .cld must have one:
// without it, ClamAV loads none.
Status ContainerStream::checkInfo() {
  if (tar_.info_name().empty()) {
    if (kind_ == ContainerKind::kCLD) return Status::Error("缺少 " + InfoNameOf(database_));
    return Status::OK();
  }
  Result<DatabaseInfo> parsed = ParseDatabaseInfo(tar_.info_text());
  if (!parsed.ok()) return Status::Error(tar_.info_name() + ": " + parsed.error());
  const TarFilesSeen& seen = tar_.files_seen();
  for (const InfoFile& file : parsed.value().files) {
    auto found = seen.find(file.name);
    if (found == seen.end()) return Status::Error(file.name + ": 缺失");
    if (found->second.size != file.size) {
      return Status::Error(file.name + ": 大小不符（.info 为 " + std::to_string(file.size) + " 字节，实为 " +
                           std::to_string(found->second.size) + " 字节）");
    }
  }
  info_ = std::move(parsed).value();
  return Status::OK();
}

Result<FileMap> UnpackCVD(std::string_view container, uint64_t max_total) {
  return unpackWhole(ContainerKind::kCVD, container, max_total);
}

bool IsGzip(std::string_view data) { return data.size() >= 2 && data[0] == '\x1f' && data[1] == '\x8b'; }

Result<FileMap> UnpackCLD(std::string_view container, uint64_t max_total) {
  return unpackWhole(ContainerKind::kCLD, container, max_total);
}

}  // namespace dbfetch
