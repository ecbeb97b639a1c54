#include "cmd/vedevo/clamav_patch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "cmd/vedevo/container_download.h"
#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/files.h"
#include "cmd/vedevo/interrupt.h"
#include "cmd/vedevo/stage_common.h"
#include "internal/dbfetch/cdiff.h"
#include "internal/dbfetch/cvd.h"
#include "internal/dbfetch/cvd_sign.h"
#include "internal/dbfetch/info.h"
#include "internal/dbfetch/limits.h"

namespace vedevo {
namespace {

using dbfetch::Result;
using dbfetch::Status;

// A body kept in memory, refused past `max` bytes.
class LimitedBody : public BodySink {
 public:
  explicit LimitedBody(uint64_t max) : max_(max) {}
  Status Write(std::string_view data) override {
    if (data.size() > max_ - text.size()) {
      return Status::Error("response body exceeds the limit of " + dbfetch::LimitText(max_));
    }
    text.append(data);
    return Status::OK();
  }
  std::string text;

 private:
  uint64_t max_;
};

std::string systemFailure(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + strerror(errno);
}

// A file read as it stands, from the directory or from a staged copy. With
// `expected`, its size and SHA-256 are checked as it streams: its end is an
// error when they are not those the old .info lists.
class FileReader : public dbfetch::CdiffReader {
 public:
  FileReader(int fd, std::string path, const dbfetch::InfoFile* expected)
      : fd_(fd), path_(std::move(path)), expected_(expected) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    ssize_t n;
    do {
      n = ::read(fd_.get(), buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Result<size_t>::Error(systemFailure("read", path_));
    if (expected_ == nullptr) return static_cast<size_t>(n);
    hasher_.Update(std::string_view(buffer, static_cast<size_t>(n)));
    size_ += static_cast<uint64_t>(n);
    if (n == 0) {
      Result<dbfetch::SHA256Digest> digest = hasher_.Finish();
      if (!digest.ok()) return Result<size_t>::Error(digest.error());
      if (size_ != expected_->size || digest.value() != expected_->sha256) {
        return Result<size_t>::Error(expected_->name + ": 与旧版本的 .info 不符（文件已被改动）");
      }
    }
    return static_cast<size_t>(n);
  }

 private:
  FileDescriptor fd_;
  std::string path_;
  const dbfetch::InfoFile* expected_;
  dbfetch::SHA256Hasher hasher_;
  uint64_t size_ = 0;
};

// The old .info, read from memory.
class TextReader : public dbfetch::CdiffReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, text_.size());
    memcpy(buffer, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

// Whether `name` is a file of a container that the directory keeps: a
// signature file the export stage does not own.
bool keptFile(std::string_view name) {
  for (const ExportSource& e : kExportSources) {
    if (name == e.output) return false;
  }
  return dbfetch::HasKeptExtension(name);
}

// The SHA-256 and size of the file at `path`, read in pieces.
Status digestFile(const std::string& path, uint64_t* size, dbfetch::SHA256Digest* digest) {
  dbfetch::SHA256Hasher hasher;
  *size = 0;
  Status read = ReadFileInPieces(path, UINT64_MAX, [&](std::string_view piece) {
    hasher.Update(piece);
    *size += piece.size();
    return Status::OK();
  });
  if (!read.ok()) return read;
  Result<dbfetch::SHA256Digest> done = hasher.Finish();
  if (!done.ok()) return Status::Error(done.error());
  *digest = done.value();
  return Status::OK();
}

const dbfetch::InfoFile* listed(const dbfetch::DatabaseInfo& info, std::string_view name) {
  for (const dbfetch::InfoFile& f : info.files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The hidden .info of `database` in `out`, read and parsed.
Result<std::pair<std::string, dbfetch::DatabaseInfo>> readKeptInfo(const std::string& out,
                                                                   const std::string& database) {
  using R = Result<std::pair<std::string, dbfetch::DatabaseInfo>>;
  Result<std::string> text = ReadWholeFile(JoinPath(out, KeptInfoName(database)), dbfetch::kMaxInfoSize + 1);
  if (!text.ok()) return R::Error(text.error());
  Result<dbfetch::DatabaseInfo> info = dbfetch::ParseDatabaseInfo(text.value());
  if (!info.ok()) return R::Error(KeptInfoName(database) + ": " + info.error());
  return std::make_pair(std::move(text).value(), std::move(info).value());
}

}  // namespace

std::string KeptInfoName(const std::string& database) { return "." + database + ".info"; }

// The files the patches edit, as ClamAV's updater keeps them: the kept
// files of the directory, read as they stand (checked against the old .info
// as they stream), and the container's .info; each new version written to
// a staged file beside its target, to be committed once all is proved.
class ContainerPatch::Files : public dbfetch::CdiffFiles {
 public:
  // A new version of a file: staged, or (no file) removed.
  struct Change {
    std::unique_ptr<StagedFile> file;
    uint64_t size = 0;
    dbfetch::SHA256Digest sha256{};
  };

  Files(std::string out, const std::string& database, std::string old_text, dbfetch::DatabaseInfo old_info)
      : out_(std::move(out)),
        hidden_(KeptInfoName(database)),
        old_text_(std::move(old_text)),
        old_info_(std::move(old_info)) {}

  bool Kept(std::string_view name) override { return isInfo(name) || keptFile(name); }

  Result<std::unique_ptr<dbfetch::CdiffReader>> Open(std::string_view name) override {
    using R = Result<std::unique_ptr<dbfetch::CdiffReader>>;
    if (Status named = nameInfo(name); !named.ok()) return R::Error(named.error());
    if (auto changed = changes_.find(name); changed != changes_.end()) {
      if (!changed->second.file) return std::unique_ptr<dbfetch::CdiffReader>();
      return openFile(changed->second.file->temporary(), nullptr);
    }
    if (name == info_name_) return std::unique_ptr<dbfetch::CdiffReader>(new TextReader(old_text_));
    const dbfetch::InfoFile* old = listed(old_info_, name);
    const std::string path = JoinPath(out_, name);
    if (old == nullptr) {
      // Not the container's: a file of the directory it may not touch.
      if (PathExists(path)) return R::Error(std::string(name) + ": 不属于该容器（旧版本的 .info 未列出）");
      return std::unique_ptr<dbfetch::CdiffReader>();
    }
    return openFile(path, old);
  }

  Result<std::unique_ptr<dbfetch::CdiffWriter>> Create(std::string_view name) override {
    using R = Result<std::unique_ptr<dbfetch::CdiffWriter>>;
    if (Status named = nameInfo(name); !named.ok()) return R::Error(named.error());
    Result<std::unique_ptr<StagedFile>> file =
        StagedFile::Create(JoinPath(out_, name == info_name_ ? hidden_ : name));
    if (!file.ok()) return R::Error(file.error());
    return std::unique_ptr<dbfetch::CdiffWriter>(
        new Writer(*this, std::string(name), std::move(file).value()));
  }

  Status Remove(std::string_view name) override {
    if (Status named = nameInfo(name); !named.ok()) return named;
    auto changed = changes_.find(name);
    const bool there =
        changed != changes_.end()
            ? changed->second.file != nullptr
            : name == info_name_ || (listed(old_info_, name) != nullptr && PathExists(JoinPath(out_, name)));
    if (!there) return Status::Error(std::string(name) + ": 不存在，无法删除");
    changes_[std::string(name)] = Change();
    return Status::OK();
  }

  const std::string& info_name() const { return info_name_; }
  const std::string& hidden() const { return hidden_; }
  const dbfetch::DatabaseInfo& old_info() const { return old_info_; }
  std::map<std::string, Change, std::less<>>& changes() { return changes_; }

 private:
  class Writer : public dbfetch::CdiffWriter {
   public:
    Writer(Files& owner, std::string name, std::unique_ptr<StagedFile> file)
        : owner_(owner), name_(std::move(name)), file_(std::move(file)) {}
    Status Write(std::string_view data) override {
      hasher_.Update(data);
      return file_->Write(data);
    }
    Status Close() override {
      if (Status parked = file_->Park(); !parked.ok()) return parked;
      Result<dbfetch::SHA256Digest> digest = hasher_.Finish();
      if (!digest.ok()) return Status::Error(digest.error());
      Change& change = owner_.changes_[name_];
      change.size = file_->size();
      change.sha256 = digest.value();
      change.file = std::move(file_);
      return Status::OK();
    }

   private:
    Files& owner_;
    std::string name_;
    std::unique_ptr<StagedFile> file_;
    dbfetch::SHA256Hasher hasher_;
  };

  // The container's .info, whatever the container calls it ("daily.info",
  // "test.info"): a container has one.
  static bool isInfo(std::string_view name) { return name.size() > 5 && name.ends_with(".info"); }
  Status nameInfo(std::string_view name) {
    if (!isInfo(name)) return Status::OK();
    if (info_name_.empty()) info_name_ = std::string(name);
    if (name != info_name_) return Status::Error(std::string(name) + ": 容器的 .info 已是 " + info_name_);
    return Status::OK();
  }

  static Result<std::unique_ptr<dbfetch::CdiffReader>> openFile(const std::string& path,
                                                                const dbfetch::InfoFile* expected) {
    using R = Result<std::unique_ptr<dbfetch::CdiffReader>>;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return R::Error(systemFailure("open", path));
    return std::unique_ptr<dbfetch::CdiffReader>(new FileReader(fd, path, expected));
  }

  std::string out_;
  std::string info_name_;  // as the scripts name it, "daily.info"; once named
  std::string hidden_;     // as the directory keeps it
  std::string old_text_;
  dbfetch::DatabaseInfo old_info_;
  std::map<std::string, Change, std::less<>> changes_;
};

bool Patchable(const RunState& run, const PatchSpan& span) {
  const SourceState& known = *span.known;
  if (known.version < 0 || span.to <= known.version || span.to - known.version > kMaxPatchesPerUpdate) {
    return false;
  }
  if (auto failed = run.state.failed_patches.find(span.label);
      failed != run.state.failed_patches.end() && failed->second == FailedPatch{known.version, span.to}) {
    return false;
  }
  auto kept = readKeptInfo(run.out, span.database);
  if (!kept.ok()) return false;
  const dbfetch::DatabaseInfo& info = kept.value().second;
  Result<dbfetch::CVDInfo> header = dbfetch::InfoHeader(info.header);
  if (!header.ok() || header.value().version != std::to_string(known.version)) return false;
  for (const StoredFile& f : known.files) {
    const dbfetch::InfoFile* entry = listed(info, f.name);
    if (entry == nullptr || entry->size != f.size || hexDigest(entry->sha256) != f.sha256) return false;
  }
  return true;
}

ContainerPatch::ContainerPatch(RunState& run, PatchSpan span) : run_(run), span_(std::move(span)) {}
ContainerPatch::~ContainerPatch() = default;

Status ContainerPatch::Prepare() {
  auto kept = readKeptInfo(run_.out, span_.database);
  if (!kept.ok()) return Status::Error(kept.error());
  staged_ = std::make_unique<Files>(run_.out, span_.database, std::move(kept.value().first),
                                    std::move(kept.value().second));
  // The patches of one update are one download: together, they have the
  // time of one (-timeout), however many there are.
  ClientDeadline limit(run_.client, run_.client.options().timeout_seconds);
  for (int64_t version = span_.known->version + 1; version <= span_.to; ++version) {
    if (InterruptSignal() != 0) return Status::Error(InterruptedText());
    std::string text, sign;
    if (Status fetched = fetchPatch(version, &text, &sign); !fetched.ok()) return fetched;
    ++patches_;
    if (Status applied = apply(version, text, sign); !applied.ok()) return applied;
  }
  return prove();
}

// NAME-VERSION.cdiff into *text; with -verify, its .cdiff.sign into *sign
// (empty when the mirror has none).
Status ContainerPatch::fetchPatch(int64_t version, std::string* text, std::string* sign) {
  const std::string name = span_.database + "-" + std::to_string(version) + ".cdiff";
  auto get = [&](const std::string& file, uint64_t max, std::string* body, ResponseInfo* info) {
    LimitedBody sink(max);
    Result<uint64_t> fetched = fetchTo(run_.client, span_.mirror + "/" + file, nullptr, info, sink);
    downloaded_ += sink.text.size();
    *body = std::move(sink.text);
    return fetched.ok() ? Status::OK() : Status::Error(file + ": " + fetched.error());
  };
  ResponseInfo info;
  // A refusal by the mirror (a 429, or the CDN's 403) ends the update: it is
  // asked nothing more.
  auto failed = [&](Status got) {
    if (refusedByOrigin(info)) refusal_ = info;
    return got;
  };
  if (Status got = get(name, dbfetch::kMaxCdiffFile, text, &info); !got.ok()) return failed(got);
  if (!run_.verify) return Status::OK();
  Status got = get(name + ".sign", kMaxSignFile, sign, &info);
  if (!got.ok() && refusedByOrigin(info)) return failed(got);
  // A mirror that does not have it leaves the legacy signature, as for a
  // container's .sign.
  if (!got.ok() && (info.status == 404 || info.status == 410 || info.status == kStatusForbidden)) {
    sign->clear();
    return Status::OK();
  }
  return got;
}

// Reads one patch, authenticates it with -verify, and applies it.
Status ContainerPatch::apply(int64_t version, const std::string& text, const std::string& sign) {
  const std::string name = span_.database + "-" + std::to_string(version) + ".cdiff";
  Result<dbfetch::Cdiff> cdiff = dbfetch::ParseCdiff(text);
  if (!cdiff.ok()) return Status::Error(name + ": " + cdiff.error());
  if (cdiff.value().version != version) {
    return Status::Error(name + ": 版本为 " + std::to_string(cdiff.value().version));
  }
  if (run_.verify) {
    Status held = Status::OK();
    if (!sign.empty()) {
      Result<std::unique_ptr<dbfetch::SignatureCheck>> check =
          dbfetch::SignatureCheck::Parse(sign, run_.signature_root);
      if (check.ok()) {
        check.value()->Feed(text);
        held = check.value()->Finish();
      } else {
        held = Status::Error(check.error());
      }
    } else {
      held = dbfetch::VerifyCdiff(cdiff.value(), run_.cdiff_key);
    }
    if (!held.ok()) return Status::Error(name + ": " + held.error());
  }
  if (Status applied = dbfetch::ApplyCdiff(cdiff.value().script, *staged_); !applied.ok()) {
    return Status::Error(name + ": " + applied.error());
  }
  return Status::OK();
}

// The result against its .info, before anything is committed.
Status ContainerPatch::prove() {
  auto& changes = staged_->changes();
  auto info_change = changes.find(staged_->info_name());
  if (staged_->info_name().empty() || info_change == changes.end() || !info_change->second.file) {
    return Status::Error("补丁未更新容器的 .info");
  }
  Result<std::string> text = ReadWholeFile(info_change->second.file->temporary(), dbfetch::kMaxInfoSize + 1);
  if (!text.ok()) return Status::Error(text.error());
  Result<dbfetch::DatabaseInfo> parsed = dbfetch::ParseDatabaseInfo(text.value());
  if (!parsed.ok()) return Status::Error(staged_->info_name() + ": " + parsed.error());
  const dbfetch::DatabaseInfo& info = parsed.value();
  Result<dbfetch::CVDInfo> named = dbfetch::InfoHeader(info.header);
  if (!named.ok() || named.value().version != std::to_string(span_.to)) {
    return Status::Error(staged_->info_name() + ": 版本不是 " + std::to_string(span_.to));
  }
  // The fields of the header served, which the next run compares.
  Result<dbfetch::CVDInfo> fields = dbfetch::AuthenticatedInfo(span_.header, info.header, &build_unix_);
  if (!fields.ok()) return Status::Error(staged_->info_name() + ": " + fields.error());
  build_time_ = fields.value().build_time;
  if (run_.verify && info.has_dsig) {
    if (Status held = dbfetch::VerifyInfoSignature(info, run_.info_key); !held.ok()) {
      return Status::Error(staged_->info_name() + ": " + held.error());
    }
  }
  // Every kept file it lists, exactly as listed.
  std::set<std::string, std::less<>> names;
  files_.clear();
  for (const dbfetch::InfoFile& f : info.files) {
    if (!keptFile(f.name)) continue;
    names.insert(f.name);
    uint64_t size = 0;
    dbfetch::SHA256Digest digest{};
    if (auto changed = changes.find(f.name); changed != changes.end()) {
      if (!changed->second.file) return Status::Error(f.name + ": 缺失");
      size = changed->second.size;
      digest = changed->second.sha256;
    } else if (listed(staged_->old_info(), f.name) == nullptr) {
      return Status::Error(f.name + ": 缺失");
    } else if (Status read = digestFile(JoinPath(run_.out, f.name), &size, &digest); !read.ok()) {
      return read;
    }
    if (size != f.size || digest != f.sha256) return Status::Error(f.name + ": SHA-256 与 .info 不符");
    files_.push_back({f.name, f.size, hexDigest(f.sha256)});
  }
  // And nothing kept that it does not list.
  for (const auto& [name, change] : changes) {
    if (change.file && name != staged_->info_name() && !names.contains(name)) {
      return Status::Error(name + ": 未列于 .info");
    }
  }
  for (const dbfetch::InfoFile& f : staged_->old_info().files) {
    if (keptFile(f.name) && !changes.contains(f.name) && !names.contains(f.name)) {
      return Status::Error(f.name + ": 未列于 .info");
    }
  }
  return Status::OK();
}

bool ContainerPatch::Commit(SourceMetrics& metrics) {
  StagedContainer commit(run_.out);
  for (auto& [name, change] : staged_->changes()) {
    const dbfetch::InfoFile* old = listed(staged_->old_info(), name);
    if (name == staged_->info_name()) {
      commit.AddStaged(staged_->hidden(), std::move(change.file), /*hidden=*/true);
    } else if (!change.file) {
      if (old != nullptr) commit.RemoveOnCommit(name);
    } else if (old == nullptr || old->size != change.size || old->sha256 != change.sha256) {
      commit.AddStaged(name, std::move(change.file));
    }
    // A file written as it was stays as it was: its inode and time too.
  }
  commit.Commit(run_, metrics);
  return metrics.success;
}

}  // namespace vedevo
