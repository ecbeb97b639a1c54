#include "cmd/vedevo/stages.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "cmd/vedevo/files.h"
#include "internal/dbfetch/cvd.h"
#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/fields.h"
#include "internal/dbfetch/hash_lines.h"
#include "internal/dbfetch/zip.h"

namespace vedevo {
namespace {

using dbfetch::Status;

void announce(RunState& run, const std::string& url) {
  run.report.Progress("下载 " + Printable(RedactURL(url)) + " ...\n");
}

// Times a download for the metrics.
class Stopwatch {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// ---- the ClamAV databases ----

// The kept files of one container, each written as it arrives into a staged
// file beside its target; none is visible until Commit, after the
// container is whole. A file that cannot be written is reported at Commit,
// and the others still go on.
class StagedContainer : public dbfetch::FileSink {
 public:
  explicit StagedContainer(std::string out) : out_(std::move(out)) {}

  Status Begin(std::string_view name) override {
    Entry& entry = files_[std::string(name)];
    entry = Entry();  // a later entry of the same name replaces the earlier
    dbfetch::Result<std::unique_ptr<StagedFile>> staged = StagedFile::Create(JoinPath(out_, name));
    if (staged.ok()) {
      entry.file = std::move(staged).value();
    } else {
      entry.error = staged.error();
    }
    current_ = &entry;
    return Status::OK();
  }
  Status Write(std::string_view data) override {
    current_->size += data.size();
    if (!current_->file) return Status::OK();
    if (Status written = current_->file->Write(data); !written.ok()) {
      current_->error = written.error();
      current_->file.reset();
    }
    return Status::OK();
  }
  Status End() override {
    // Flushed now, while the next file arrives, rather than at Commit.
    if (current_->file) {
      if (Status synced = current_->file->Sync(); !synced.ok()) {
        current_->error = synced.error();
        current_->file.reset();
      }
    }
    return Status::OK();
  }

  // Renames every file into place, in name order, reporting each.
  void Commit(RunState& run, SourceMetrics& metrics) {
    bool all_written = true;
    for (auto& [name, entry] : files_) {
      const std::string path = JoinPath(out_, name);
      Status committed =
          entry.file ? entry.file->Commit(/*sync_directory=*/false) : Status::Error(entry.error);
      entry.file.reset();
      if (!committed.ok()) {
        run.report.Failure("  ! 写入 " + Printable(path) + " 失败: " + Printable(committed.error()) + "\n");
        all_written = false;
        continue;
      }
      run.report.Progress("  + " + Printable(name) + " (" + std::to_string(entry.size / 1024) + " KB)\n");
      ++run.files_produced;
      ++metrics.kept_files;
      metrics.kept_bytes += static_cast<int64_t>(entry.size);
    }
    SyncDirectory(out_);  // the renames, durable together
    metrics.success = all_written;
    metrics.success_time = UnixNow();
  }

 private:
  struct Entry {
    std::unique_ptr<StagedFile> file;
    std::string error;  // why it cannot be written
    uint64_t size = 0;
  };
  std::string out_;
  std::map<std::string, Entry> files_;  // name order, as reported
  Entry* current_ = nullptr;
};

// Where a container's detached signature stands, if anywhere.
struct SignLookup {
  enum Kind { kNotServed, kServed, kFailed } kind = kNotServed;
  std::string text;   // kServed: the .sign file
  std::string error;  // kFailed: why it could not be read
};
using SignFinder = std::function<SignLookup(std::string_view header)>;

// One container on its way from the network or a local file: its MD5
// taken (with -verify) and its kept files unpacked as the bytes arrive.
// Damage stops it at once; with -verify the rest is still read for its MD5,
// so that a container altered on the way is reported as such. When its
// header is in, a detached signature is looked for; if there is one, every
// byte passes through its digests too.
class ContainerDownload : public BodySink {
 public:
  ContainerDownload(dbfetch::ContainerKind kind, bool verify, StagedContainer& files, SignFinder find_sign,
                    const std::string& root)
      : stream_(kind, files), verify_(verify), find_sign_(std::move(find_sign)), root_(root) {}

  Status Write(std::string_view data) override {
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
  Outcome Finish(std::string* why) {
    if (!verify_failure_.empty()) {
      *why = verify_failure_;
      return Outcome::kUnverified;
    }
    if (sign_) {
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
    return Outcome::kUnpacked;
  }

  // Why verification stopped the transfer; empty when it did not.
  const std::string& verify_failure() const { return verify_failure_; }
  // Whether a detached signature was checked, rather than the legacy one.
  bool signed_detached() const { return sign_ != nullptr; }
  std::string_view header() const { return stream_.header(); }
  const std::string& info_line() const { return stream_.info_line(); }
  uint64_t bytes() const { return bytes_; }

 private:
  Status feedChecks(std::string_view data) {
    verifier_.Feed(data);
    if (sign_) {
      sign_->Feed(data);
      return Status::OK();
    }
    if (looked_) return Status::OK();
    size_t take = std::min(data.size(), dbfetch::kCVDHeaderSize - header_.size());
    header_.append(data.substr(0, take));
    if (header_.size() < dbfetch::kCVDHeaderSize) return Status::OK();
    looked_ = true;
    SignLookup found = find_sign_ ? find_sign_(header_) : SignLookup();
    if (found.kind == SignLookup::kFailed) return refuse(found.error);
    if (found.kind == SignLookup::kNotServed) return Status::OK();
    dbfetch::Result<std::unique_ptr<dbfetch::SignatureCheck>> parsed =
        dbfetch::SignatureCheck::Parse(found.text, root_);
    if (!parsed.ok()) return refuse(parsed.error());
    sign_ = std::move(parsed).value();
    // The header first, then what came with it.
    sign_->Feed(header_);
    sign_->Feed(data.substr(take));
    return Status::OK();
  }

  Status refuse(const std::string& why) {
    verify_failure_ = why;
    return Status::Error(why);
  }

  dbfetch::ContainerStream stream_;
  bool verify_;
  SignFinder find_sign_;
  const std::string& root_;
  dbfetch::CVDVerifier verifier_;
  std::string header_;  // until the signature is looked for
  bool looked_ = false;
  std::unique_ptr<dbfetch::SignatureCheck> sign_;
  std::string verify_failure_;
  std::string unpack_error_;
  uint64_t bytes_ = 0;
};

// The name of the detached signature of `database` at the version its
// header states; empty when the header states none.
std::string signName(const std::string& database, std::string_view header) {
  dbfetch::Result<dbfetch::CVDHeaderFields> fields = dbfetch::ParseCVDHeader(header);
  if (!fields.ok() || fields.value().version < 0) return "";
  return database + "-" + std::to_string(fields.value().version) + ".cvd.sign";
}

// Whether `mirror` names a directory of this host ("file:").
bool isFileMirror(const std::string& mirror) {
  return mirror.size() >= 5 && strncasecmp(mirror.c_str(), "file:", 5) == 0;
}

// The directory a "file:" mirror names: "file:///var/lib/clamav",
// "file://localhost/var/lib/clamav" or "file:/var/lib/clamav", percent
// escapes decoded. Another host, or a path that is not absolute, fails.
dbfetch::Result<std::string> fileMirrorDirectory(const std::string& mirror) {
  using R = dbfetch::Result<std::string>;
  std::string_view rest = std::string_view(mirror).substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && strncasecmp(std::string(host).c_str(), "localhost", 10) != 0) {
      return R::Error("file URL names another host: " + std::string(host));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!rest.starts_with("/")) return R::Error("file URL has no absolute path: " + mirror);
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && dbfetch::HexDigit(rest[i + 1]) >= 0 &&
        dbfetch::HexDigit(rest[i + 2]) >= 0) {
      path += static_cast<char>(dbfetch::HexDigit(rest[i + 1]) * 16 + dbfetch::HexDigit(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.find('\0') != std::string::npos) return R::Error("file URL holds a NUL byte: " + mirror);
  return path;
}

void downloadFailed(RunState& run, const std::string& error) {
  run.report.Failure("  ! 下载失败: " + Printable(error) + "\n");
}

// How reading a container went: whether its bytes came whole (else the
// failure is reported here), and whether the sink stopped them.
struct Transfer {
  bool complete = false;
  bool stopped = false;  // by the sink: the container is damaged
  std::string stop_reason;
};

// Reads NAME.cvd, or NAME.cld when there is no NAME.cvd, from a local
// directory into `sink`, announcing the file read; sets *cld.
Transfer readLocalContainer(RunState& run, const std::string& mirror, const std::string& database, bool* cld,
                            const std::function<BodySink&(bool)>& sink_for) {
  Transfer t;
  dbfetch::Result<std::string> dir = fileMirrorDirectory(mirror);
  std::string cvd = database + ".cvd", cld_name = database + ".cld";
  if (!dir.ok()) {
    announce(run, mirror + "/" + cvd);
    downloadFailed(run, dir.error());
    return t;
  }
  *cld = !PathExists(dir.value() + "/" + cvd) && PathExists(dir.value() + "/" + cld_name);
  const std::string& file = *cld ? cld_name : cvd;
  announce(run, mirror + "/" + file);
  BodySink& sink = sink_for(*cld);
  Status read = ReadFileInPieces(dir.value() + "/" + file, run.max_body, [&](std::string_view piece) {
    Status written = sink.Write(piece);
    if (!written.ok()) {
      t.stopped = true;
      t.stop_reason = written.error();
    }
    return written;
  });
  if (t.stopped) return t;
  if (!read.ok()) {
    downloadFailed(run, read.error());
    return t;
  }
  t.complete = true;
  return t;
}

// Downloads NAME.cvd from a mirror into `sink`. A refusal whose reason is
// known gets a second line that says what to do.
Transfer fetchContainer(RunState& run, const std::string& mirror, const std::string& database,
                        BodySink& sink) {
  Transfer t;
  std::string url = mirror + "/" + database + ".cvd";
  announce(run, url);
  ResponseInfo info;
  dbfetch::Result<uint64_t> fetched = fetchTo(run.client, url, nullptr, &info, sink);
  if (fetched.ok()) {
    t.complete = true;
    return t;
  }
  if (info.stopped_by_sink) {
    t.stopped = true;
    t.stop_reason = fetched.error();
    return t;
  }
  downloadFailed(run, fetched.error());
  if (info.status == kStatusForbidden && info.host == kClamAVCDNHost) {
    run.report.Failure(
        "  ! 官方 CDN 只向 ClamAV 自己的更新程序提供数据库：请用 -clamav-mirror 指向自建镜像"
        "（见 man vedevo）\n");
  } else if (info.status == kStatusTooManyRequests) {
    run.report.Failure(info.has_retry_after
                           ? "  ! 镜像限制了下载频率，Retry-After: " + Printable(info.retry_after) + "\n"
                           : std::string("  ! 镜像限制了下载频率，未给出 Retry-After\n"));
  }
  return t;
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

// The versions accepted before, as the file records them; lines that do not
// read are left out.
void loadVerified(RunState& run) {
  dbfetch::Result<std::string> text = ReadWholeFile(verifiedFile(run), 64 * 1024);
  if (!text.ok()) return;
  std::string_view rest = text.value();
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    int64_t version = dbfetch::ParseDecimal(line.substr(space + 1));
    if (version >= 0) run.verified_versions[std::string(line.substr(0, space))] = version;
  }
}

// Records `version` of `database` as accepted, after its files; a failure
// to record is reported and changes nothing else.
void rememberVerified(RunState& run, const std::string& database, int64_t version) {
  int64_t& recorded = run.verified_versions[database];
  recorded = std::max(recorded, version);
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
void runContainer(RunState& run, const std::string& mirror, const std::string& database, bool local) {
  SourceMetrics& metrics = run.metrics.sources[database + ".cvd"];
  metrics.container = true;
  StagedContainer files(run.out);
  std::unique_ptr<ContainerDownload> download;
  bool cld = false;
  // The kind of container is known once the file to read is chosen.
  // The detached signature, read from the same directory or fetched from
  // the same mirror; a mirror that does not have it (404, 410, or 403 as
  // object stores answer for what they do not hold) leaves the legacy check.
  SignFinder find_sign = [&](std::string_view header) {
    SignLookup found;
    const std::string name = signName(database, header);
    if (name.empty()) return found;
    if (local) {
      dbfetch::Result<std::string> dir = fileMirrorDirectory(mirror);
      const std::string path = dir.ok() ? dir.value() + "/" + name : "";
      if (path.empty() || !PathExists(path)) return found;
      dbfetch::Result<std::string> text = ReadWholeFile(path, kMaxSignFile);
      found.kind = text.ok() ? SignLookup::kServed : SignLookup::kFailed;
      (text.ok() ? found.text : found.error) = text.ok() ? text.value() : "无法读取 .sign: " + text.error();
      return found;
    }
    if (!run.side_client) {
      ClientOptions options = run.client.options();
      options.max_body = kMaxSignFile;
      options.observer = nullptr;
      run.side_client = std::make_unique<Client>(options);
    }
    ResponseInfo info;
    dbfetch::Result<std::string> text = fetch(*run.side_client, mirror + "/" + name, nullptr, &info);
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
        is_cld ? dbfetch::ContainerKind::kCLD : dbfetch::ContainerKind::kCVD, run.verify && !is_cld, files,
        find_sign, run.signature_root);
    return *download;
  };
  Stopwatch stopwatch;
  Transfer t = local ? readLocalContainer(run, mirror, database, &cld, sink_for)
                     : fetchContainer(run, mirror, database, sink_for(false));
  metrics.download_seconds = stopwatch.Seconds();
  if (download) metrics.downloaded_bytes = static_cast<int64_t>(download->bytes());
  if (!t.complete && !t.stopped) return;
  if (dbfetch::Result<dbfetch::CVDHeaderFields> header = dbfetch::ParseCVDHeader(download->header());
      header.ok()) {
    metrics.version = header.value().version;
    metrics.build_time = header.value().build_unix;
  }
  if (run.verify && cld) {
    // The header of a .cld does not cover its body: the updater rebuilt it
    // from signed patches, which it checked itself.
    run.report.Progress("  = 未校验: 本地 .cld（由本机 ClamAV 更新程序校验）\n");
  }
  std::string why;
  ContainerDownload::Outcome outcome =
      t.stopped ? ContainerDownload::Outcome::kDamaged : download->Finish(&why);
  if (t.stopped) why = t.stop_reason;
  if (!download->verify_failure().empty()) {
    outcome = ContainerDownload::Outcome::kUnverified;
    why = download->verify_failure();
  }
  if (outcome == ContainerDownload::Outcome::kUnverified) {
    run.report.Failure("  ! 校验失败: " + why + "\n");
    return;
  }
  if (outcome == ContainerDownload::Outcome::kDamaged) {
    run.report.Failure("  ! 解包失败: " + Printable(why) + "\n");
    return;
  }
  int64_t version = -1;
  if (run.verify && !cld) {
    // What is shown is what a signature covers: the header itself under a
    // detached signature; otherwise the fields in the body's own .info,
    // which the header must repeat.
    int64_t build_unix = -1;
    dbfetch::Result<dbfetch::CVDInfo> info =
        download->signed_detached()
            ? detachedInfo(download->header(), &build_unix)
            : dbfetch::AuthenticatedInfo(download->header(), download->info_line(), &build_unix);
    if (!info.ok()) {
      run.report.Failure("  ! 校验失败: " + info.error() + "\n");
      return;
    }
    version = dbfetch::ParseDecimal(info.value().version);
    metrics.version = version;
    metrics.build_time = build_unix;
    auto accepted = run.verified_versions.find(database);
    if (version >= 0 && accepted != run.verified_versions.end() && version < accepted->second) {
      run.report.Failure("  ! 校验失败: 版本回退 (" + std::to_string(version) + " < " +
                         std::to_string(accepted->second) + ")\n");
      return;
    }
    run.report.Progress("  = 已校验: 版本 " + Printable(info.value().version) + ", 构建于 " +
                        Printable(info.value().build_time) +
                        (download->signed_detached() ? "（.sign 签名）" : "") + "\n");
  }
  files.Commit(run, metrics);
  if (version >= 0) rememberVerified(run, database, version);
}

// ---- the MalwareBazaar exports ----

// `text` as one path segment: everything but the unreserved characters
// percent-encoded, and a segment of dots encoded too, so that it can never
// be taken for "." or "..".
std::string escapePathSegment(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  const bool dots = text.find_first_not_of('.') == std::string::npos;
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((isalnum(c) || c == '-' || c == '_' || c == '~' || c == '.') && !(dots && c == '.')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// `text` with every occurrence of the secrets replaced by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

// The output list of an export: written as it comes, its hash lines
// counted on the way, and renamed into place when whole.
class ExportOutput {
 public:
  explicit ExportOutput(std::unique_ptr<StagedFile> file) : file_(std::move(file)) {}
  Status Write(std::string_view data) {
    counter_.Feed(data);
    return file_->Write(data);
  }
  Status Commit() { return file_->Commit(); }
  int64_t HashLines() { return counter_.Finish(); }

 private:
  std::unique_ptr<StagedFile> file_;
  dbfetch::HashLineCounter counter_;
};

// The members of a zipped export, joined into the output list, each
// followed by a line feed.
class MemberJoiner : public dbfetch::FileSink {
 public:
  explicit MemberJoiner(ExportOutput& output) : output_(output) {}
  Status Begin(std::string_view name) override {
    names_.emplace_back(name);
    return Status::OK();
  }
  Status Write(std::string_view data) override { return record(output_.Write(data)); }
  Status End() override { return record(output_.Write("\n")); }
  const std::vector<std::string>& names() const { return names_; }
  const std::string& write_error() const { return write_error_; }

 private:
  Status record(Status s) {
    if (!s.ok()) write_error_ = s.error();
    return s;
  }
  ExportOutput& output_;
  std::vector<std::string> names_;
  std::string write_error_;
};

// What failed with an export, for its line.
enum class ExportFailure { kNone, kMarkup, kUnzip, kWrite };

// One export on its way: a zip archive (it starts with "PK") is spooled to
// an unnamed file while its first member is unpacked into the output list
// as it arrives; once it is whole, the central directory must agree, or the
// members are unpacked from the spool afresh. A plain list goes straight
// into the output list. A plain body that is an HTML
// or XML page is refused as soon as its first non-blank byte shows it.
class ExportDownload : public BodySink {
 public:
  ExportDownload(const std::string& out, const std::string& path) : out_(out), path_(path) {}

  Status Write(std::string_view data) override {
    if (mode_ == Mode::kUndecided) {
      size_t take = std::min(data.size(), 2 - lead_.size());
      lead_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (lead_.size() < 2) return Status::OK();
      if (Status decided = decide(); !decided.ok()) return decided;
    }
    return pass(data);
  }

  // After the last byte: stores the list, or says why not.
  ExportFailure Finish(const char* expected_member, std::string* why, int64_t* hash_lines) {
    if (mode_ == Mode::kUndecided) {
      if (Status decided = decide(); !decided.ok()) return fail(why);
    }
    if (mode_ == Mode::kZip && first_->Complete() && first_->Matches(*spool_)) {
      // The usual export, one member, was unpacked as it arrived, and the
      // central directory agrees: name, method, CRC-32 and size.
      spool_.reset();
      if (expected_member != nullptr && first_->name() != expected_member) {
        return fail(why, ExportFailure::kUnzip,
                    std::string("导出中没有成员 ") + expected_member + "（其文件名可能已变更）");
      }
      if (Status ended = output_->Write("\n"); !ended.ok())
        return fail(why, ExportFailure::kWrite, ended.error());
    } else if (mode_ == Mode::kZip) {
      // Anything else is unpacked from the spooled archive, afresh.
      output_.reset();
      dbfetch::Result<std::unique_ptr<StagedFile>> staged = StagedFile::Create(path_);
      if (!staged.ok()) return fail(why, ExportFailure::kWrite, staged.error());
      output_ = std::make_unique<ExportOutput>(std::move(staged).value());
      MemberJoiner joiner(*output_);
      Status streamed = dbfetch::StreamZip(*spool_, joiner);
      spool_.reset();
      if (!joiner.write_error().empty()) return fail(why, ExportFailure::kWrite, joiner.write_error());
      if (!streamed.ok()) return fail(why, ExportFailure::kUnzip, streamed.error());
      // The keyed export is one named member; another name means the
      // service changed what it serves.
      if (expected_member != nullptr && std::find(joiner.names().begin(), joiner.names().end(),
                                                  std::string(expected_member)) == joiner.names().end()) {
        return fail(why, ExportFailure::kUnzip,
                    std::string("导出中没有成员 ") + expected_member + "（其文件名可能已变更）");
      }
    }
    *hash_lines = output_->HashLines();
    if (Status committed = output_->Commit(); !committed.ok()) {
      return fail(why, ExportFailure::kWrite, committed.error());
    }
    return ExportFailure::kNone;
  }

  ExportFailure failure() const { return failure_; }

 private:
  enum class Mode { kUndecided, kZip, kPlain };

  // The first member, as it is unpacked, goes into the output list.
  class ToOutput : public dbfetch::ByteSink {
   public:
    explicit ToOutput(ExportOutput& output) : output_(output) {}
    Status Write(std::string_view data) override { return output_.Write(data); }

   private:
    ExportOutput& output_;
  };

  Status decide() {
    std::string lead = std::move(lead_);
    lead_.clear();
    dbfetch::Result<std::unique_ptr<StagedFile>> staged = StagedFile::Create(path_);
    if (!staged.ok()) return stop(ExportFailure::kWrite, staged.error());
    output_ = std::make_unique<ExportOutput>(std::move(staged).value());
    if (dbfetch::IsZip(lead)) {
      dbfetch::Result<std::unique_ptr<SpoolFile>> spool = SpoolFile::Create(out_);
      if (!spool.ok()) return stop(ExportFailure::kWrite, spool.error());
      spool_ = std::move(spool).value();
      to_output_ = std::make_unique<ToOutput>(*output_);
      first_ = std::make_unique<dbfetch::FirstMemberStream>(*to_output_);
      mode_ = Mode::kZip;
    } else {
      mode_ = Mode::kPlain;
    }
    return pass(lead);
  }

  Status pass(std::string_view data) {
    if (data.empty()) return Status::OK();
    if (mode_ == Mode::kZip) {
      Status written = spool_->Write(data);
      if (!written.ok()) return stop(ExportFailure::kWrite, written.error());
      first_->Feed(data);
      return written;
    }
    if (sniffer_.Feed(data) == dbfetch::MarkupSniffer::kMarkup) {
      return stop(ExportFailure::kMarkup, "HTML/XML 页面，不是哈希列表");
    }
    Status written = output_->Write(data);
    return written.ok() ? written : stop(ExportFailure::kWrite, written.error());
  }

  Status stop(ExportFailure kind, std::string reason) {
    failure_ = kind;
    reason_ = std::move(reason);
    return Status::Error(reason_);
  }
  ExportFailure fail(std::string* why, ExportFailure kind = ExportFailure::kNone, std::string reason = "") {
    if (kind != ExportFailure::kNone) {
      failure_ = kind;
      reason_ = std::move(reason);
    }
    *why = reason_;
    return failure_;
  }

  std::string out_;
  std::string path_;
  Mode mode_ = Mode::kUndecided;
  std::string lead_;  // the first two bytes, until they tell zip from plain
  std::unique_ptr<SpoolFile> spool_;
  std::unique_ptr<ExportOutput> output_;
  std::unique_ptr<ToOutput> to_output_;
  std::unique_ptr<dbfetch::FirstMemberStream> first_;
  dbfetch::MarkupSniffer sniffer_;
  ExportFailure failure_ = ExportFailure::kNone;
  std::string reason_;
};

// Reads `file` from the directory of a "file:" export mirror into `sink`,
// as a download would arrive: its size, or why not.
dbfetch::Result<uint64_t> readExportFile(RunState& run, const std::string& mirror, const char* file,
                                         BodySink& sink, ResponseInfo* info) {
  using R = dbfetch::Result<uint64_t>;
  dbfetch::Result<std::string> dir = fileMirrorDirectory(mirror);
  if (!dir.ok()) return R::Error(dir.error());
  uint64_t size = 0;
  Status read = ReadFileInPieces(dir.value() + "/" + file, run.max_body, [&](std::string_view piece) {
    size += piece.size();
    Status written = sink.Write(piece);
    info->stopped_by_sink = !written.ok();
    return written;
  });
  if (!read.ok()) return R::Error(read.error());
  return size;
}

}  // namespace

void RunClamAVStage(RunState& run, const std::string& mirror) {
  const bool local = isFileMirror(mirror);
  // Without -verify the run keeps no state: nothing is read or written.
  if (run.verify) loadVerified(run);
  for (const char* database : kClamAVDatabases) {
    try {
      runContainer(run, mirror, database, local);
    } catch (const std::exception&) {  // bad_alloc from a library: this database is lost, the run goes on
      downloadFailed(run, "out of memory");
    }
  }
}

void RunHashExportStage(RunState& run, const ExportOrigins& origins, const std::string& given_key) {
  // A mirror of the exports is never sent the key.
  const bool mirrored = !origins.mirror.empty();
  const std::string abuse_key = mirrored ? "" : given_key;
  Headers headers;
  if (!abuse_key.empty()) headers["Auth-Key"] = abuse_key;
  const bool keyed = !abuse_key.empty();
  const std::string segment = escapePathSegment(abuse_key);
  // The key stands in the URL: it is shown as "***" wherever a line could
  // carry it, the longer spelling first.
  std::vector<std::string> secrets = {segment, abuse_key};
  if (abuse_key.size() > segment.size()) std::swap(secrets[0], secrets[1]);
  auto shown = [&](const std::string& text) { return Printable(redact(text, secrets)); };

  for (const ExportSource& e : kExportSources) {
    std::string url = mirrored ? origins.mirror + "/" + e.keyed_file
                      : keyed  ? origins.keyed + kKeyedExportPrefix + segment + "/" + e.keyed_file
                               : origins.legacy + e.legacy_path;
    run.report.Progress("下载 " + shown(RedactURL(url)) + " ...\n");
    SourceMetrics& metrics = run.metrics.sources[e.output];
    try {
      Stopwatch stopwatch;
      ResponseInfo info;
      ExportDownload download(run.out, JoinPath(run.out, e.output));
      dbfetch::Result<uint64_t> fetched =
          isFileMirror(origins.mirror) ? readExportFile(run, origins.mirror, e.keyed_file, download, &info)
                                       : fetchTo(run.client, url, &headers, &info, download);
      metrics.download_seconds = stopwatch.Seconds();
      if (fetched.ok()) metrics.downloaded_bytes = static_cast<int64_t>(fetched.value());
      std::string why;
      ExportFailure failure = download.failure();
      int64_t hash_lines = 0;
      if (!fetched.ok() && !info.stopped_by_sink) {
        run.report.Failure("  ! 下载失败: " + shown(fetched.error()) +
                           (mirrored ? "" : "（可能需 -abuse-key）") + "\n");
        if (keyed && info.status == kStatusNotFound) {
          run.report.Failure(std::string("  ! 导出服务上没有 ") + e.keyed_file + "：它的文件名可能已变更\n");
        }
        continue;
      }
      if (fetched.ok())
        failure = download.Finish(keyed || mirrored ? e.member : nullptr, &why, &hash_lines);
      else
        why = fetched.error();
      switch (failure) {
        case ExportFailure::kMarkup:
          run.report.Failure("  ! 内容无效: " + why + "\n");
          continue;
        case ExportFailure::kUnzip:
          run.report.Failure("  ! 解压失败: " + shown(why) + "\n");
          continue;
        case ExportFailure::kWrite:
          run.report.Failure("  ! 写入失败: " + shown(why) + "\n");
          continue;
        case ExportFailure::kNone:
          break;
      }
      metrics.hash_lines = hash_lines;
      run.report.Progress("  + " + std::string(e.output) + " (" + std::to_string(hash_lines) + " 条哈希)\n");
      ++run.files_produced;
      metrics.success = true;
      metrics.success_time = UnixNow();
    } catch (const std::exception&) {  // bad_alloc from a library: this export is lost, the run goes on
      run.report.Failure("  ! 下载失败: out of memory\n");
    }
  }
}

}  // namespace vedevo
