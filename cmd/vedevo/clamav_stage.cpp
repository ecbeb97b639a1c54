#include "cmd/vedevo/stages.h"

#include "cmd/vedevo/stage_common.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "cmd/vedevo/commit.h"
#include "cmd/vedevo/files.h"
#include "cmd/vedevo/interrupt.h"
#include "internal/dbfetch/content_sniffer.h"
#include "internal/dbfetch/cvd.h"
#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/fields.h"
#include "internal/dbfetch/hash_lines.h"
#include "internal/dbfetch/info.h"
#include "internal/dbfetch/zip.h"

namespace vedevo {
namespace {

using dbfetch::Status;

// The kept files of one container, each written as it arrives into a staged
// file beside its target, and closed under a hidden name once complete, so
// that thousands of files hold one descriptor. None is visible until
// Commit, after the container is whole; then all of them are, together.
// A container is one version: when any of its files cannot be written,
// none of them is committed, and the files already in place stay.
class StagedContainer : public dbfetch::FileSink {
 public:
  explicit StagedContainer(std::string out) : out_(std::move(out)) {}

  Status Begin(std::string_view name) override {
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
  Status Write(std::string_view data) override {
    current_->size += data.size();
    if (!current_->file) return Status::OK();
    if (Status written = current_->file->Write(data); !written.ok()) fail(*current_, written.error());
    return Status::OK();
  }
  Status End() override {
    // Flushed and closed now, while the next file arrives, rather than at
    // Commit.
    if (current_->file) {
      if (Status parked = current_->file->Park(); !parked.ok()) fail(*current_, parked.error());
    }
    return Status::OK();
  }

  // The files put in place by Commit, as written (their digests left out).
  const std::vector<StoredFile>& stored() const { return stored_; }

  // Renames every file into place, in name order, reporting each; or, when
  // any cannot be written or put in place, reports those and commits none.
  void Commit(RunState& run, SourceMetrics& metrics) {
    std::vector<StagedFile*> staged;
    std::vector<const std::string*> names;
    for (auto& [name, entry] : files_) {
      if (!entry.file) continue;
      staged.push_back(entry.file.get());
      names.push_back(&name);
    }
    auto writeFailed = [&](const std::string& name, const std::string& why) {
      run.report.Failure("  ! 写入 " + Printable(JoinPath(out_, name)) + " 失败: " + Printable(why) + "\n");
    };
    for (const std::string& name : foreign_) {
      run.report.Warning("  ! 忽略 " + Printable(name) + ": 该文件名属于 MalwareBazaar 导出\n");
    }
    foreign_.clear();
    if (!failures_.empty()) {
      for (const auto& [name, why] : failures_) writeFailed(name, why);
      files_.clear();
      return;
    }
    bool all_written = true;
    Status committed = CommitTogether(out_, staged, [&](size_t i, const Status& renamed) {
      const std::string& name = *names[i];
      if (!renamed.ok()) {
        writeFailed(name, renamed.error());
        all_written = false;
        return;
      }
      const uint64_t size = staged[i]->size();
      stored_.push_back({name, size, ""});
      run.report.Progress("  + " + Printable(name) + " (" + std::to_string(size / 1024) + " KB)\n");
      ++run.files_produced;
      ++metrics.kept_files;
      metrics.kept_bytes += static_cast<int64_t>(size);
    });
    if (!committed.ok() && all_written) {
      writeFailed(kCommitJournalName, committed.error());  // the journal could not be written
    }
    files_.clear();
    metrics.success = committed.ok() && all_written;
    if (metrics.success) metrics.success_time = UnixNow();
  }

 private:
  struct Entry {
    std::unique_ptr<StagedFile> file;
    uint64_t size = 0;
  };
  void fail(Entry& entry, std::string error) {
    entry.file.reset();
    failures_.emplace_back(current_name_, std::move(error));
  }

  static bool exportOutput(std::string_view name) {
    for (const ExportSource& e : kExportSources) {
      if (name == e.output) return true;
    }
    return false;
  }

  std::string out_;
  std::map<std::string, Entry> files_;  // name order, as reported
  std::set<std::string> foreign_;       // kept names the export stage owns
  Entry dropped_;                       // what such an entry is written to
  std::vector<StoredFile> stored_;
  Entry* current_ = nullptr;
  std::string current_name_;
  // The files that could not be written, and why: after the first, nothing
  // more is written.
  std::vector<std::pair<std::string, std::string>> failures_;
};

// Where a container's detached signature stands, if anywhere.
struct SignLookup {
  enum Kind { kNotServed, kServed, kFailed } kind = kNotServed;
  std::string text;   // kServed: the .sign file
  std::string error;  // kFailed: why it could not be read
};
using SignFinder = std::function<SignLookup(std::string_view header)>;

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

// One container on its way from the network or a local file: its MD5
// taken (with -verify) and its kept files unpacked as the bytes arrive.
// Damage stops it at once; with -verify the rest is still read for its MD5,
// so that a container altered on the way is reported as such. When its
// header is in, a detached signature is looked for on another thread;
// every byte passes through the digests a signature may name from the
// first on, and through those it names once it is there. The bytes never
// wait for it; the verdict, at the end, does.
class ContainerDownload : public BodySink {
 public:
  // With `verify`, a .cvd's MD5 and signature are checked (the header of a
  // .cld covers nothing), and any container's .info under `info_key`. The
  // SHA-256 of every file is taken, once, with `verify` or `digest`.
  ContainerDownload(dbfetch::ContainerKind kind, bool verify, bool digest, StagedContainer& files,
                    SignFinder find_sign, const std::string& root, const dbfetch::InfoKey& info_key)
      : stream_(kind, files),
        verify_(verify && kind == dbfetch::ContainerKind::kCVD),
        check_info_(verify),
        find_sign_(std::move(find_sign)),
        info_key_(info_key) {
    if (verify_ && find_sign_) sign_ = std::make_unique<dbfetch::SignatureCheck>(root);
    if (check_info_ || digest) stream_.DigestFiles();
  }

  // Told the header as soon as it is in, before anything else is done
  // with it; true stops the container there (its files are current).
  void SetHeaderGate(std::function<bool(std::string_view header)> gate) { gate_ = std::move(gate); }
  // Whether the gate stopped the container after its header.
  bool stopped_at_header() const { return stopped_at_header_; }

  Status Write(std::string_view data) override {
    // The header, for the gate and the signature's lookup.
    if ((gate_ || (sign_ && !looked_)) && head_.size() < dbfetch::kCVDHeaderSize) {
      head_.append(data.substr(0, dbfetch::kCVDHeaderSize - head_.size()));
      if (gate_ && head_.size() == dbfetch::kCVDHeaderSize && gate_(head_)) {
        stopped_at_header_ = true;
        return Status::Error("current");
      }
    }
    bytes_ += data.size();
    if (verify_) {
      if (Status checked = feedChecks(data); !checked.ok()) return checked;
    }
    if (!unpack_error_.empty()) return verify_ ? Status::OK() : Status::Error(unpack_error_);
    if (Status fed = stream_.Feed(data); !fed.ok()) {
      unpack_error_ = fed.error();
      if (!verify_) return fed;
    }
    return Status::OK();
  }

  enum class Outcome { kUnpacked, kUnverified, kDamaged };
  // After the last byte: how the container went, and why if it failed.
  // Waits for the detached signature's lookup if it is still out.
  Outcome Finish(std::string* why) {
    if (lookup_) (void)takeLookup();
    if (!detached_) sign_.reset();
    if (!verify_failure_.empty()) {
      *why = verify_failure_;
      return Outcome::kUnverified;
    }
    if (detached_) {
      if (Status held = sign_->Finish(); !held.ok()) {
        *why = held.error();
        return Outcome::kUnverified;
      }
    } else if (verify_) {
      dbfetch::Result<dbfetch::CVDInfo> info = verifier_.Finish();
      if (!info.ok()) {
        *why = info.error();
        return Outcome::kUnverified;
      }
    }
    if (unpack_error_.empty()) {
      if (Status finished = stream_.Finish(); !finished.ok()) unpack_error_ = finished.error();
    }
    if (!unpack_error_.empty()) {
      *why = unpack_error_;
      return Outcome::kDamaged;
    }
    if (check_info_ && stream_.info() != nullptr) {
      if (Status held = dbfetch::VerifyInfo(*stream_.info(), stream_.files_seen(), info_key_); !held.ok()) {
        *why = held.error();
        return Outcome::kUnverified;
      }
      info_verified_ = true;
    }
    return Outcome::kUnpacked;
  }

  // Why verification stopped the transfer; empty when it did not.
  const std::string& verify_failure() const { return verify_failure_; }
  // Whether a detached signature was checked, rather than the legacy one.
  bool signed_detached() const { return detached_; }
  std::string_view header() const { return stream_.header(); }
  const std::string& info_line() const { return stream_.info_line(); }
  // The container's .info, when its DSIG and digests held (with verify).
  const dbfetch::DatabaseInfo* verified_info() const { return info_verified_ ? stream_.info() : nullptr; }
  // Every regular file of the container, by name: size and, when taken,
  // SHA-256.
  const dbfetch::TarFilesSeen& files_seen() const { return stream_.files_seen(); }
  uint64_t bytes() const { return bytes_; }

 private:
  Status feedChecks(std::string_view data) {
    verifier_.Feed(data);
    if (sign_) sign_->Feed(data);
    if (sign_ && !looked_ && head_.size() == dbfetch::kCVDHeaderSize) {
      looked_ = true;
      lookup_ = std::make_unique<SignLookupThread>(find_sign_, head_);
    }
    // Taken as soon as it is in, without waiting for it.
    if (lookup_ && lookup_->Done()) return takeLookup();
    return Status::OK();
  }

  // The lookup's answer (waiting for it): the signatures served, the legacy
  // check where there are none, or a refusal.
  Status takeLookup() {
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
    if (found.kind == SignLookup::kFailed) return refuse(found.error);
    return Status::OK();
  }

  Status refuse(const std::string& why) {
    verify_failure_ = why;
    return Status::Error(why);
  }

  dbfetch::ContainerStream stream_;
  bool verify_;      // the MD5 and signature of a .cvd
  bool check_info_;  // the .info's DSIG and digests
  SignFinder find_sign_;
  const dbfetch::InfoKey& info_key_;
  bool info_verified_ = false;
  dbfetch::CVDVerifier verifier_;
  std::string head_;  // the header, as far as it has come
  bool looked_ = false;
  // From the first byte until the lookup says there is no .sign; then
  // holding its signatures.
  std::unique_ptr<dbfetch::SignatureCheck> sign_;
  bool detached_ = false;  // sign_ holds the signatures of a .sign served
  std::unique_ptr<SignLookupThread> lookup_;
  std::string verify_failure_;
  std::string unpack_error_;
  uint64_t bytes_ = 0;
  std::function<bool(std::string_view)> gate_;
  bool stopped_at_header_ = false;
};

// The name of the detached signature of `database` at the version its
// header states; empty when the header states none.
std::string signName(const std::string& database, std::string_view header) {
  dbfetch::Result<dbfetch::CVDHeaderFields> fields = dbfetch::ParseCVDHeader(header);
  if (!fields.ok() || fields.value().version < 0) return "";
  return database + "-" + std::to_string(fields.value().version) + ".cvd.sign";
}

// How reading a container went: whether its bytes came whole, whether the
// sink stopped them, and otherwise why not.
struct Transfer {
  bool complete = false;
  bool stopped = false;  // by the sink
  std::string stop_reason;
  std::string error;  // the download's failure, not yet reported
  ResponseInfo info;
};

// "file:SIZE:MTIME": what stands for a local container's validator.
std::string localValidator(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  return "file:" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Reads NAME.cvd, or NAME.cld when there is no NAME.cvd, from a local
// directory into `sink`, announcing the file read; sets *cld and the file's
// validator.
Transfer readLocalContainer(RunState& run, const std::string& mirror, const std::string& database, bool* cld,
                            std::string* validator, const std::function<BodySink&(bool)>& sink_for) {
  Transfer t;
  dbfetch::Result<std::string> dir = FileURLPath(mirror);
  std::string cvd = database + ".cvd", cld_name = database + ".cld";
  if (!dir.ok()) {
    announce(run, mirror + "/" + cvd);
    t.error = dir.error();
    return t;
  }
  *cld = !PathExists(dir.value() + "/" + cvd) && PathExists(dir.value() + "/" + cld_name);
  const std::string& file = *cld ? cld_name : cvd;
  announce(run, mirror + "/" + file);
  *validator = localValidator(dir.value() + "/" + file);
  BodySink& sink = sink_for(*cld);
  Status read = ReadFileInPieces(dir.value() + "/" + file, run.max_body, [&](std::string_view piece) {
    if (InterruptSignal() != 0) return Status::Error(InterruptedText());
    Status written = sink.Write(piece);
    if (!written.ok()) {
      t.stopped = true;
      t.stop_reason = written.error();
    }
    return written;
  });
  if (t.stopped) return t;
  if (!read.ok()) {
    t.error = read.error();
    return t;
  }
  t.complete = true;
  return t;
}

// Downloads NAME.cvd from a mirror into `sink`, asking with the validators
// of what is `known` of it.
Transfer fetchContainer(RunState& run, const std::string& url, const SourceState* known, BodySink& sink) {
  Transfer t;
  dbfetch::Result<uint64_t> fetched = fetchSource(run, url, Headers(), known, &t.info, sink);
  if (fetched.ok()) {
    t.complete = true;
  } else if (t.info.stopped_by_sink) {
    t.stopped = true;
    t.stop_reason = fetched.error();
  } else {
    t.error = fetched.error();
  }
  return t;
}

// Reports a container's download that failed; a refusal whose reason is
// known gets a second line that says what to do.
void containerFailed(RunState& run, const Transfer& t) {
  downloadFailed(run, t.error);
  if (InterruptSignal() != 0) return;
  const ResponseInfo& info = t.info;
  if (info.status == kStatusForbidden && info.host == kClamAVCDNHost) {
    run.report.Failure(
        "  ! 官方 CDN 只向 ClamAV 自己的更新程序提供数据库：请用 -clamav-mirror 指向自建镜像"
        "（见 man vedevo）\n");
  } else if (info.status == kStatusTooManyRequests) {
    run.report.Failure(info.has_retry_after ? "  ! 镜像限制了下载频率，Retry-After: " +
                                                  Printable(RedactSecrets(info.retry_after, {})) + "\n"
                                            : std::string("  ! 镜像限制了下载频率，未给出 Retry-After\n"));
  }
}

// A .sign file is a few lines of base 64.
constexpr uint64_t kMaxSignFile = 1024 * 1024;

// The version and build time of a header a detached signature covered.
dbfetch::Result<dbfetch::CVDInfo> detachedInfo(std::string_view header, int64_t* build_unix) {
  dbfetch::Result<dbfetch::CVDHeaderFields> fields = dbfetch::ParseCVDHeader(header);
  if (!fields.ok()) return dbfetch::Result<dbfetch::CVDInfo>::Error(fields.error());
  *build_unix = fields.value().build_unix;
  return dbfetch::CVDInfo{fields.value().build_time, std::to_string(fields.value().version)};
}

std::string verifiedFile(const RunState& run) { return JoinPath(run.out, kVerifiedFileName); }

// The versions of a record as kVerifiedFileName describes it, into
// *versions; false when any of it is not so (a line end missing, a CR, a
// line of anything else, a name twice).
bool parseVerified(std::string_view text, std::map<std::string, int64_t>* versions) {
  if (!text.empty() && !text.ends_with('\n')) return false;
  auto isNameByte = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(line.size() + 1);
    const size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) return false;
    std::string_view name = line.substr(0, space), digits = line.substr(space + 1);
    if (!std::all_of(name.begin(), name.end(), isNameByte)) return false;
    const int64_t version = dbfetch::ParseDecimal(digits);
    if (version < 0 || !versions->emplace(name, version).second) return false;
  }
  return true;
}

// The versions accepted before, as the record holds them. No record is an
// empty one; a record that cannot be read whole and exactly marks the run's
// record broken, so that nothing is taken on its word.
void loadVerified(RunState& run) {
  run.verified_versions.clear();
  run.verified_record_broken = false;
  struct stat st;
  if (lstat(verifiedFile(run).c_str(), &st) != 0 && errno == ENOENT) return;
  dbfetch::Result<std::string> text = ReadWholeFile(verifiedFile(run), kMaxVerifiedFile + 1);
  if (!text.ok() || !parseVerified(text.value(), &run.verified_versions)) {
    run.verified_versions.clear();
    run.verified_record_broken = true;
  }
}

// Records `version` of `database` as accepted, after its files; a failure
// to record is reported and changes nothing else. A broken record is never
// rewritten, and a version never lowered.
void rememberVerified(RunState& run, const std::string& database, int64_t version) {
  if (run.verified_record_broken) return;
  auto [recorded, added] = run.verified_versions.try_emplace(database, version);
  if (!added) {
    if (recorded->second >= version) return;  // nothing new to record
    recorded->second = version;
  }
  std::string text;
  for (const auto& [name, v] : run.verified_versions) text += name + " " + std::to_string(v) + "\n";
  if (Status written = WriteFileAtomically(verifiedFile(run), text); !written.ok()) {
    run.report.Failure("  ! 写入 " + Printable(verifiedFile(run)) + " 失败: " + Printable(written.error()) +
                       "\n");
  }
}

// One database: fetched or read, unpacked as it comes, its files renamed
// into place once it is whole (and, with -verify, its MD5 and signature
// hold).
// A try that may be made again: how long the server asked to wait (-1 for
// no word), and why it failed.
struct Retry {
  bool again = false;
  int64_t asked = -1;
  std::string error;
};

// One try at a database. With `may_retry`, a failure that may pass is not
// reported but handed back.
Retry containerAttempt(RunState& run, const std::string& mirror, const std::string& database, bool local,
                       bool may_retry) {
  const std::string label = database + ".cvd";
  SourceMetrics& metrics = run.metrics.sources[label];
  metrics.container = true;
  const std::string shown_url = RedactURL(mirror + "/" + database + ".cvd");
  const SourceState* known = knownSource(run, label, shown_url);
  StagedContainer files(run.out);
  // A container not taken leaves no connection behind: its server may yet
  // send what it did not declare, to be read as the next answer.
  struct CloseUnlessTaken {
    Client& client;
    bool taken = false;
    ~CloseUnlessTaken() {
      if (!taken) client.CloseConnections();
    }
  } connections{run.client};
  std::unique_ptr<ContainerDownload> download;
  bool cld = false;
  // The kind of container is known once the file to read is chosen.
  // The detached signature, read from the same directory or fetched from
  // the same mirror on the second client, on a thread of its own; a mirror
  // that does not have it (404, 410, or 403 as object stores answer for
  // what they do not hold) leaves the legacy check.
  if (run.verify && !local && !run.side_client) {
    ClientOptions options = run.client.options();
    options.max_body = kMaxSignFile;
    options.observer = nullptr;
    run.side_client = std::make_unique<Client>(options);
  }
  Client* side_client = run.side_client.get();
  SignFinder find_sign = [&mirror, &database, local, side_client](std::string_view header) {
    SignLookup found;
    const std::string name = signName(database, header);
    if (name.empty()) return found;
    if (local) {
      dbfetch::Result<std::string> dir = FileURLPath(mirror);
      const std::string path = dir.ok() ? dir.value() + "/" + name : "";
      if (path.empty() || !PathExists(path)) return found;
      dbfetch::Result<std::string> text = ReadWholeFile(path, kMaxSignFile);
      found.kind = text.ok() ? SignLookup::kServed : SignLookup::kFailed;
      (text.ok() ? found.text : found.error) = text.ok() ? text.value() : "无法读取 .sign: " + text.error();
      return found;
    }
    ResponseInfo info;
    dbfetch::Result<std::string> text = fetch(*side_client, mirror + "/" + name, nullptr, &info);
    if (text.ok()) {
      found.kind = SignLookup::kServed;
      found.text = std::move(text).value();
    } else if (info.status != 404 && info.status != 410 && info.status != kStatusForbidden) {
      found.kind = SignLookup::kFailed;
      found.error = "无法读取 .sign: " + text.error();
    }
    return found;
  };
  auto sink_for = [&](bool is_cld) -> BodySink& {
    download = std::make_unique<ContainerDownload>(
        is_cld ? dbfetch::ContainerKind::kCLD : dbfetch::ContainerKind::kCVD, run.verify, run.if_changed,
        files, find_sign, run.signature_root, run.info_key);
    return *download;
  };
  // With -if-changed, a container whose header states the version and
  // build time recorded is current: nothing past its header is read. One
  // older than recorded is a stale copy, and the files stay.
  std::string local_validator;
  enum class AtHeader { kNone, kCurrent, kOlder } at_header = AtHeader::kNone;
  int64_t header_version = -1;
  auto gate = [&](std::string_view header) {
    dbfetch::Result<dbfetch::CVDHeaderFields> fields = dbfetch::ParseCVDHeader(header);
    if (known == nullptr || !fields.ok() || fields.value().version < 0) return false;
    if (local && local_validator != known->etag) return false;
    header_version = fields.value().version;
    if (header_version == known->version && fields.value().build_unix == known->build_time) {
      at_header = AtHeader::kCurrent;
    } else if (header_version < known->version) {
      at_header = AtHeader::kOlder;
    }
    return at_header != AtHeader::kNone;
  };
  auto gated = [&](bool is_cld) -> BodySink& {
    BodySink& sink = sink_for(is_cld);
    if (run.if_changed) download->SetHeaderGate(gate);
    return sink;
  };
  const std::string url = mirror + "/" + database + ".cvd";
  Stopwatch stopwatch;
  Transfer t = local ? readLocalContainer(run, mirror, database, &cld, &local_validator, gated)
                     : fetchContainer(run, url, known, gated(false));
  metrics.download_seconds = stopwatch.Seconds();
  if (download) metrics.downloaded_bytes = static_cast<int64_t>(download->bytes());
  // A 304 is taken only as the answer to a question asked.
  if (!local && answeredNotModified(known, t.info)) {
    metrics.version = known->version;
    metrics.build_time = known->build_time;
    sourceUnchanged(run, metrics, "  = 未变更（版本 " + std::to_string(known->version) + "）\n");
    return {};
  }
  if (t.stopped && download->stopped_at_header()) {
    metrics.version = known->version;
    metrics.build_time = known->build_time;
    if (at_header == AtHeader::kOlder) {
      // A stale copy: the files stay, but nothing current was seen, and
      // the source does not count as fetched.
      run.report.Progress("  = 镜像上的版本较旧 (" + std::to_string(header_version) + " < " +
                          std::to_string(known->version) + ")，保留现有文件\n");
      return {};
    }
    // Its new validators, so that the next run can ask with them (the
    // record keeps its version and files).
    if (!local && t.info.status == 200) rememberSource(run, label, shown_url, t.info);
    sourceUnchanged(run, metrics, "  = 未变更（版本 " + std::to_string(known->version) + "）\n");
    return {};
  }
  if (!t.complete && !t.stopped) {
    Retry retry;
    if (!local && may_retry && worthRetrying(t.info, &retry.asked)) {
      retry.again = true;
      retry.error = Printable(t.error);
      return retry;
    }
    if (!local) rememberCooldown(run, URLOrigin(url), t.info);
    containerFailed(run, t);
    return {};
  }
  if (dbfetch::Result<dbfetch::CVDHeaderFields> header = dbfetch::ParseCVDHeader(download->header());
      header.ok()) {
    metrics.version = header.value().version;
    metrics.build_time = header.value().build_unix;
  }
  std::string why;
  ContainerDownload::Outcome outcome =
      t.stopped ? ContainerDownload::Outcome::kDamaged : download->Finish(&why);
  if (t.stopped) why = t.stop_reason;
  if (!download->verify_failure().empty()) {
    outcome = ContainerDownload::Outcome::kUnverified;
    why = download->verify_failure();
  }
  if (InterruptSignal() != 0) return {};  // said once, at the end of the run
  if (outcome == ContainerDownload::Outcome::kUnverified) {
    run.report.Failure("  ! 校验失败: " + Printable(why) + "\n");
    return {};
  }
  if (outcome == ContainerDownload::Outcome::kDamaged) {
    run.report.Failure("  ! 解包失败: " + Printable(why) + "\n");
    return {};
  }
  int64_t version = -1;
  const dbfetch::DatabaseInfo* cld_info = cld ? download->verified_info() : nullptr;
  if (run.verify && cld && cld_info == nullptr) {
    // The header of a .cld does not cover its body, and without a .info
    // nothing else does: the updater rebuilt it from signed patches, which
    // it checked itself.
    run.report.Progress("  = 未校验: 本地 .cld（由本机 ClamAV 更新程序校验）\n");
  } else if (run.verify) {
    // What is shown is what a signature covers: the header itself under a
    // detached signature; the fields in a .cld's own signed .info; otherwise
    // the fields in the body's own .info, which the header must repeat.
    int64_t build_unix = -1;
    auto covered = [&]() -> dbfetch::Result<dbfetch::CVDInfo> {
      if (cld_info != nullptr) return dbfetch::InfoHeader(cld_info->header, &build_unix);
      if (download->signed_detached()) return detachedInfo(download->header(), &build_unix);
      return dbfetch::AuthenticatedInfo(download->header(), download->info_line(), &build_unix);
    };
    const char* signed_by = cld_info != nullptr           ? "（.info 签名）"
                            : download->signed_detached() ? "（.sign 签名）"
                                                          : "";
    dbfetch::Result<dbfetch::CVDInfo> info = covered();
    if (!info.ok()) {
      run.report.Failure("  ! 校验失败: " + Printable(info.error()) + "\n");
      return {};
    }
    version = dbfetch::ParseDecimal(info.value().version);
    metrics.version = version;
    metrics.build_time = build_unix;
    if (run.verified_record_broken) {
      // Which version the directory holds is not known.
      metrics.version = metrics.build_time = -1;
      run.report.Failure(std::string("  ! 校验失败: 无法读取版本记录 ") + kVerifiedFileName +
                         "（删除它可重新开始）\n");
      return {};
    }
    auto accepted = run.verified_versions.find(database);
    if (version >= 0 && accepted != run.verified_versions.end() && version < accepted->second) {
      // The version kept is the one recorded; its build time is not known.
      metrics.version = accepted->second;
      metrics.build_time = -1;
      run.report.Failure("  ! 校验失败: 版本回退 (" + std::to_string(version) + " < " +
                         std::to_string(accepted->second) + ")\n");
      return {};
    }
    run.report.Progress("  = 已校验: 版本 " + Printable(info.value().version) + ", 构建于 " +
                        Printable(info.value().build_time) + signed_by + "\n");
  }
  connections.taken = true;
  files.Commit(run, metrics);
  if (version >= 0) rememberVerified(run, database, version);
  if (run.if_changed && metrics.success) {
    // What was written, and what the server said of it, for the next run.
    run.state.sources.erase(label);
    SourceState& record = rememberSource(run, label, shown_url, t.info);
    if (local) {
      record.etag = local_validator;
      record.last_modified = "";
    }
    record.version = metrics.version;
    record.build_time = metrics.build_time;
    record.changed = static_cast<int64_t>(UnixNow());
    record.files = files.stored();
    for (StoredFile& stored : record.files) {
      auto seen = download->files_seen().find(stored.name);
      if (seen != download->files_seen().end()) stored.sha256 = hexDigest(seen->second.sha256);
    }
  }
  return {};
}

// One database, tried again while it fails in a way that may pass and
// -retries allows; with -if-changed not at all while its mirror asked to
// wait.
void runContainer(RunState& run, const std::string& mirror, const std::string& database, bool local) {
  if (!local) {
    // A file of a local mirror is announced once it is chosen (.cvd or .cld).
    const std::string url = mirror + "/" + database + ".cvd";
    announce(run, url);
    if (coolingDown(run, URLOrigin(url))) {
      run.metrics.sources[database + ".cvd"].container = true;
      return;
    }
  }
  for (int64_t n = 0;; ++n) {
    Retry retry = containerAttempt(run, mirror, database, local, n < run.retries);
    if (!retry.again || !waitToRetry(run, n + 1, retry.asked, retry.error)) return;
  }
}

}  // namespace

void RunClamAVStage(RunState& run, const std::string& mirror) {
  const bool local = isFileMirror(mirror);
  // Without -verify the run keeps no state: nothing is read or written.
  if (run.verify) loadVerified(run);
  for (const char* database : kClamAVDatabases) {
    if (InterruptSignal() != 0) return;
    try {
      runContainer(run, mirror, database, local);
    } catch (const std::exception&) {  // bad_alloc from a library: this database is lost, the run goes on
      downloadFailed(run, "out of memory");
    }
  }
}

}  // namespace vedevo
