#include "cmd/vedevo/container_download.h"

#include <atomic>
#include <exception>
#include <thread>

#include "cmd/vedevo/commit.h"
#include "cmd/vedevo/interrupt.h"
#include "cmd/vedevo/metrics.h"
#include "cmd/vedevo/report.h"

namespace vedevo {

using dbfetch::Status;

Status StagedContainer::Begin(std::string_view name) {
  current_name_ = std::string(name);
  if (exportOutput(name)) {
    // The export stage's file, which it may be writing at this moment:
    // no container writes it.
    foreign_.insert(current_name_);
    current_ = &dropped_;
    dropped_ = Entry();
    return Status::OK();
  }
  Entry& entry = files_[current_name_];
  entry = Entry();  // a later entry of the same name replaces the earlier
  current_ = &entry;
  // After a failure nothing more is written: the container is lost.
  if (!failures_.empty()) return Status::OK();
  dbfetch::Result<std::unique_ptr<StagedFile>> staged = StagedFile::Create(JoinPath(out_, name));
  if (staged.ok()) {
    entry.file = std::move(staged).value();
  } else {
    fail(entry, staged.error());
  }
  return Status::OK();
}

Status StagedContainer::Write(std::string_view data) {
  current_->size += data.size();
  if (!current_->file) return Status::OK();
  if (Status written = current_->file->Write(data); !written.ok()) fail(*current_, written.error());
  return Status::OK();
}

Status StagedContainer::End() {
  // Flushed and closed now, while the next file arrives, rather than at
  // Commit.
  if (current_->file) {
    if (Status parked = current_->file->Park(); !parked.ok()) fail(*current_, parked.error());
  }
  return Status::OK();
}

void StagedContainer::writeFailed(RunState& run, const std::string& name, const std::string& why) const {
  run.report.Failure("  ! 写入 " + Printable(JoinPath(out_, name)) + " 失败: " + Printable(why) + "\n");
}

void StagedContainer::warnForeign(RunState& run) {
  for (const std::string& name : foreign_) {
    run.report.Warning("  ! 忽略 " + Printable(name) + ": 该文件名属于 MalwareBazaar 导出\n");
  }
  foreign_.clear();
}

void StagedContainer::AddStaged(const std::string& name, std::unique_ptr<StagedFile> file, bool hidden) {
  if (hidden) {
    hidden_[name] = std::move(file);
    return;
  }
  Entry& entry = files_[name];
  entry.size = file->size();
  entry.file = std::move(file);
}

void StagedContainer::StageHidden(const std::string& name, std::string_view content) {
  dbfetch::Result<std::unique_ptr<StagedFile>> staged = StagedFile::Create(JoinPath(out_, name));
  Status written = staged.ok() ? staged.value()->Write(content) : Status::Error(staged.error());
  if (written.ok()) written = staged.value()->Park();
  if (!written.ok()) {
    failures_.emplace_back(name, written.error());
    return;
  }
  hidden_[name] = std::move(staged).value();
}

void StagedContainer::RemoveOnCommit(const std::string& name, bool hidden) {
  removed_.emplace_back(name, hidden);
}

void StagedContainer::Commit(RunState& run, SourceMetrics& metrics) {
  std::vector<StagedFile*> staged;
  std::vector<const std::string*> names;
  for (auto& [name, entry] : files_) {
    if (!entry.file) continue;
    staged.push_back(entry.file.get());
    names.push_back(&name);
  }
  const size_t shown = staged.size();
  for (auto& [name, file] : hidden_) {
    staged.push_back(file.get());
    names.push_back(&name);
  }
  std::vector<std::string> removed;
  for (const auto& [name, hidden] : removed_) removed.push_back(name);
  warnForeign(run);
  if (!failures_.empty()) {
    for (const auto& [name, why] : failures_) writeFailed(run, name, why);
    files_.clear();
    hidden_.clear();
    return;
  }
  bool all_written = true;
  Status committed = CommitTogether(
      out_, staged,
      [&](size_t i, const Status& renamed) {
        const std::string& name = *names[i];
        if (!renamed.ok()) {
          writeFailed(run, name, renamed.error());
          all_written = false;
          return;
        }
        if (i >= shown) return;  // hidden
        const uint64_t size = staged[i]->size();
        stored_.push_back({name, size, ""});
        run.report.Progress("  + " + Printable(name) + " (" + std::to_string(size / 1024) + " KB)\n");
        ++run.files_produced;
        run.changed.push_back(name);
        ++metrics.written_files;
        metrics.written_bytes += static_cast<int64_t>(size);
      },
      removed);
  if (committed.ok() && all_written) {
    for (const auto& [name, hidden] : removed_) {
      if (hidden) continue;
      run.report.Progress("  - " + Printable(name) + "\n");
      run.changed.push_back(name);
    }
  }
  if (!committed.ok() && all_written) {
    writeFailed(run, kCommitJournalName, committed.error());  // the journal could not be written
  }
  files_.clear();
  hidden_.clear();
  removed_.clear();
  metrics.success = committed.ok() && all_written;
  if (metrics.success) metrics.success_time = UnixNow();
}

void StagedContainer::fail(Entry& entry, std::string error) {
  entry.file.reset();
  failures_.emplace_back(current_name_, std::move(error));
}

bool StagedContainer::exportOutput(std::string_view name) {
  for (const ExportSource& e : kExportSources) {
    if (name == e.output) return true;
  }
  return false;
}

// A .sign looked for on a thread of its own, so that the container's
// transfer never waits on the .sign's server. The terminating signals are
// blocked in it: they reach the main thread, whose handler cleans up. No
// exception leaves it; the thread is joined before the answer is read.
class SignLookupThread {
 public:
  SignLookupThread(SignFinder find, std::string header) {
    // The new thread starts with the mask of the one that makes it.
    InterruptsHeld held;
    try {
      thread_ =
          std::thread([this, find = std::move(find), header = std::move(header)] { run(find, header); });
    } catch (const std::exception&) {  // no thread to be had
      failed("cannot start a thread");
    }
  }
  ~SignLookupThread() {
    if (thread_.joinable()) thread_.join();
  }
  SignLookupThread(const SignLookupThread&) = delete;
  SignLookupThread& operator=(const SignLookupThread&) = delete;

  // Whether the answer is in (Take then does not wait).
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Waits for the answer.
  SignLookup Take() {
    if (thread_.joinable()) thread_.join();
    return std::move(found_);
  }

 private:
  void run(const SignFinder& find, const std::string& header) {
    try {
      found_ = find(header);
    } catch (...) {  // bad_alloc from a library
      failed("out of memory");
    }
    done_.store(true, std::memory_order_release);
  }
  void failed(const char* why) {
    found_.kind = SignLookup::kFailed;
    try {
      found_.error = std::string("无法读取 .sign: ") + why;
    } catch (...) {  // the kind alone fails the container
    }
    done_.store(true, std::memory_order_release);
  }

  SignLookup found_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

ContainerDownload::ContainerDownload(dbfetch::ContainerKind kind, bool verify, bool digest,
                                     StagedContainer& files, SignFinder find_sign, const std::string& root,
                                     const dbfetch::InfoKey& info_key)
    : stream_(kind, files),
      verify_(verify && kind == dbfetch::ContainerKind::kCVD),
      check_info_(verify),
      find_sign_(std::move(find_sign)),
      info_key_(info_key) {
  if (verify_ && find_sign_) sign_ = std::make_unique<dbfetch::SignatureCheck>(root);
  if (check_info_ || digest) stream_.DigestFiles();
}

ContainerDownload::~ContainerDownload() = default;

void ContainerDownload::StartedRange(uint64_t length) {
  (void)length;
  header_answer_ = true;
}

Status ContainerDownload::Write(std::string_view data) {
  if (gatherHeader(data)) {
    stopped_at_header_ = true;
    return Status::Error("current");
  }
  bytes_ += data.size();
  if (header_answer_) return Status::OK();  // gathered, and that is all
  if (verify_) {
    if (Status checked = feedChecks(data); !checked.ok()) return checked;
  }
  return unpack(data);
}

bool ContainerDownload::gatherHeader(std::string_view data) {
  if ((!gate_ && !header_answer_ && (!sign_ || looked_)) || head_.size() >= dbfetch::kCVDHeaderSize) {
    return false;
  }
  head_.append(data.substr(0, dbfetch::kCVDHeaderSize - head_.size()));
  return gate_ && head_.size() == dbfetch::kCVDHeaderSize && gate_(head_);
}

Status ContainerDownload::unpack(std::string_view data) {
  // Damage stops the transfer, unless the rest is still to be read for its
  // MD5.
  if (!unpack_error_.empty()) return verify_ ? Status::OK() : Status::Error(unpack_error_);
  if (Status fed = stream_.Feed(data); !fed.ok()) {
    unpack_error_ = fed.error();
    if (!verify_) return fed;
  }
  return Status::OK();
}

ContainerDownload::Outcome ContainerDownload::Finish(std::string* why) {
  if (Status held = finishSignature(); !held.ok()) {
    *why = held.error();
    return Outcome::kUnverified;
  }
  if (Status unpacked = finishUnpack(); !unpacked.ok()) {
    *why = unpacked.error();
    return Outcome::kDamaged;
  }
  if (Status held = checkInfo(); !held.ok()) {
    *why = held.error();
    return Outcome::kUnverified;
  }
  return Outcome::kUnpacked;
}

Status ContainerDownload::finishSignature() {
  if (lookup_) (void)takeLookup();
  if (!detached_) sign_.reset();
  if (!verify_failure_.empty()) return Status::Error(verify_failure_);
  if (detached_) return sign_->Finish();
  if (verify_ && dbfetch::HeaderUnsigned(stream_.header())) {
    return Status::Error("无签名（容器头未签名，镜像上也没有 .sign）");
  }
  if (verify_) {
    dbfetch::Result<dbfetch::CVDInfo> info = verifier_.Finish();
    if (!info.ok()) return Status::Error(info.error());
  }
  return Status::OK();
}

Status ContainerDownload::finishUnpack() {
  if (unpack_error_.empty()) {
    if (Status finished = stream_.Finish(); !finished.ok()) unpack_error_ = finished.error();
  }
  return unpack_error_.empty() ? Status::OK() : Status::Error(unpack_error_);
}

Status ContainerDownload::checkInfo() {
  if (!check_info_ || stream_.info() == nullptr) return Status::OK();
  // Under a detached signature that held, the .info needs no DSIG of its
  // own; its digests are checked all the same.
  if (Status held =
          dbfetch::VerifyInfo(*stream_.info(), stream_.files_seen(), info_key_,
                              detached_ ? dbfetch::InfoDSIG::kWhenPresent : dbfetch::InfoDSIG::kRequired);
      !held.ok()) {
    return held;
  }
  info_verified_ = true;
  return Status::OK();
}

Status ContainerDownload::feedChecks(std::string_view data) {
  verifier_.Feed(data);
  if (sign_) sign_->Feed(data);
  // Looked for once the body goes past the header: a header asked for
  // alone (a range) needs no signature.
  if (sign_ && !looked_ && head_.size() == dbfetch::kCVDHeaderSize && bytes_ > dbfetch::kCVDHeaderSize) {
    looked_ = true;
    lookup_ = std::make_unique<SignLookupThread>(find_sign_, head_);
  }
  // Taken as soon as it is in, without waiting for it.
  if (lookup_ && lookup_->Done()) return takeLookup();
  return Status::OK();
}

Status ContainerDownload::takeLookup() {
  SignLookup found = lookup_->Take();
  lookup_.reset();
  if (found.kind == SignLookup::kServed) {
    if (Status accepted = sign_->Accept(found.text); !accepted.ok()) {
      sign_.reset();
      return refuse(accepted.error());
    }
    detached_ = true;
    return Status::OK();
  }
  sign_.reset();
  if (found.kind == SignLookup::kFailed) {
    sign_refusal_ = found.refusal;
    return refuse(found.error);
  }
  return Status::OK();
}

Status ContainerDownload::refuse(const std::string& why) {
  verify_failure_ = why;
  return Status::Error(why);
}

}  // namespace vedevo
