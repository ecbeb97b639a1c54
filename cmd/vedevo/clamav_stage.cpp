#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cmd/vedevo/clamav_patch.h"
#include "cmd/vedevo/container_download.h"
#include "cmd/vedevo/files.h"
#include "cmd/vedevo/hook.h"
#include "cmd/vedevo/interrupt.h"
#include "cmd/vedevo/stage_common.h"
#include "cmd/vedevo/stages.h"
#include "internal/dbfetch/cvd.h"
#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/fields.h"

namespace vedevo {
namespace {

using dbfetch::Status;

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

// "file:SIZE:MTIME:CTIME:INODE": what stands for a local container's
// validator. A write that keeps the size and sets the time back still moves
// the status change time; a replaced file has another inode.
std::string localValidator(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  auto time = [](const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return "file:" + std::to_string(st.st_size) + ":" + time(st.st_mtim) + ":" + time(st.st_ctim) + ":" +
         std::to_string(st.st_ino);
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
Transfer fetchContainer(RunState& run, const std::string& url, const Headers& headers, const SourceState* known,
                        BodySink& sink) {
  Transfer t;
  dbfetch::Result<uint64_t> fetched = fetchSource(run, url, headers, known, &t.info, sink);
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

// The detached signature of a container, read from the same directory or
// fetched from the same mirror on the second client, on a thread of its
// own; a mirror that does not have it (404, 410, or 403 as object stores
// answer for what they do not hold) leaves the legacy check, and one that
// refuses it (refusedByOrigin: a 429, the CDN's 403) refuses the container.
SignFinder signFinder(RunState& run, const std::string& mirror, const std::string& database, bool local) {
  if (run.verify && !local && !run.side_client) {
    ClientOptions options = run.client.options();
    options.max_body = kMaxSignFile;
    options.observer = nullptr;
    run.side_client = std::make_unique<Client>(options);
  }
  Client* side_client = run.side_client.get();
  return [&mirror, &database, local, side_client](std::string_view header) {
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
    } else if (refusedByOrigin(info) ||
               (info.status != 404 && info.status != 410 && info.status != kStatusForbidden)) {
      found.kind = SignLookup::kFailed;
      found.error = "无法读取 .sign: " + text.error();
      if (refusedByOrigin(info)) found.refusal = info;
    }
    return found;
  };
}

// The MD5 and signature fields of a header, as the state keeps them.
std::string signedFields(const dbfetch::CVDHeaderFields& fields) { return fields.md5 + ":" + fields.dsig; }
std::string signedFields(std::string_view header) {
  dbfetch::Result<dbfetch::CVDHeaderFields> fields = dbfetch::ParseCVDHeader(header);
  return fields.ok() ? signedFields(fields.value()) : "";
}

// With -if-changed, a container whose header states the version and build
// time recorded is current: nothing past its header is read. One older
// than recorded is a stale copy, and the files stay. Under -verify, a header
// is current only when it also repeats the MD5 and signature fields of the
// one verified: nothing else of it is checked.
struct HeaderGate {
  enum class AtHeader { kNone, kCurrent, kOlder };

  // Whether the container stops at `header`.
  bool operator()(std::string_view header) {
    dbfetch::Result<dbfetch::CVDHeaderFields> fields = dbfetch::ParseCVDHeader(header);
    if (known == nullptr || !fields.ok() || fields.value().version < 0) return false;
    if (local && local_validator != known->etag) return false;
    header_version = fields.value().version;
    if (header_version == known->version && fields.value().build_unix == known->build_time &&
        (!verify || signedFields(fields.value()) == known->signed_fields)) {
      at_header = AtHeader::kCurrent;
    } else if (header_version < known->version) {
      at_header = AtHeader::kOlder;
    }
    return at_header != AtHeader::kNone;
  }

  const SourceState* known = nullptr;
  bool local = false;
  bool verify = false;
  std::string local_validator;  // a local container's, once it is chosen
  AtHeader at_header = AtHeader::kNone;
  int64_t header_version = -1;
};

// One try at one database: what its steps share.
struct Attempt {
  Attempt(RunState& run, const std::string& mirror, const std::string& database, bool local)
      : run(run),
        mirror(mirror),
        database(database),
        local(local),
        label(database + ".cvd"),
        url(mirror + "/" + database + ".cvd"),
        shown_url(RedactURL(url)),
        metrics(run.metrics.sources[label]),
        known(knownSource(run, label, shown_url)) {
    metrics.container = true;
    metrics.downloaded_bytes = 0;
    // Under -verify, what was taken unverified is not known: a header or a
    // 304 cannot vouch for it.
    if (run.verify && known != nullptr && known->signed_fields.empty()) known = nullptr;
    gate.known = known;
    gate.local = local;
    gate.verify = run.verify;
  }

  RunState& run;
  const std::string& mirror;
  const std::string& database;
  const bool local;
  const std::string label, url, shown_url;
  SourceMetrics& metrics;
  const SourceState* known;
  // The files of the last transfer, and of no other: each starts with none.
  std::unique_ptr<StagedContainer> files;
  HeaderGate gate;
  std::unique_ptr<ContainerDownload> download;
  bool cld = false;
  Transfer t;
};

// Reads or fetches (with `headers`, and the validators of what is `known`)
// the container into a new download, stopped at its header when
// -if-changed finds it current.
void transfer(Attempt& a, const Headers& headers, const SourceState* known) {
  // Nothing an earlier answer staged is committed with this one.
  a.download.reset();
  a.files = std::make_unique<StagedContainer>(a.run.out);
  SignFinder find_sign = signFinder(a.run, a.mirror, a.database, a.local);
  // The kind of container is known once the file to read is chosen.
  auto sink_for = [&](bool is_cld) -> BodySink& {
    a.download = std::make_unique<ContainerDownload>(
        is_cld ? dbfetch::ContainerKind::kCLD : dbfetch::ContainerKind::kCVD, a.run.verify, a.run.if_changed,
        *a.files, find_sign, a.run.signature_root, a.run.info_key);
    a.download->NameDatabase(a.database);
    if (a.run.if_changed) a.download->SetHeaderGate(std::ref(a.gate));
    return *a.download;
  };
  Stopwatch stopwatch;
  a.t = a.local ? readLocalContainer(a.run, a.mirror, a.database, &a.cld, &a.gate.local_validator, sink_for)
                : fetchContainer(a.run, a.url, headers, known, sink_for(false));
  a.metrics.download_seconds += stopwatch.Seconds();
  if (a.download) a.metrics.downloaded_bytes += static_cast<int64_t>(a.download->bytes());
}

// Whether the try ends with the files as they are: a 304, or a header the
// gate stopped at (current, or a stale copy); said and recorded.
bool endedUnchanged(Attempt& a) {
  RunState& run = a.run;
  // A 304 is taken only as the answer to a question asked.
  const bool not_modified = !a.local && answeredNotModified(a.known, a.t.info);
  if (!not_modified && !(a.t.stopped && a.download->stopped_at_header())) return false;
  a.metrics.version = a.known->version;
  a.metrics.build_time = a.known->build_time;
  if (!not_modified && a.gate.at_header == HeaderGate::AtHeader::kOlder) {
    // A stale copy: the files stay, but nothing current was seen, and the
    // source does not count as fetched.
    run.report.Progress("  = 镜像上的版本较旧 (" + std::to_string(a.gate.header_version) + " < " +
                        std::to_string(a.known->version) + ")，保留现有文件\n");
    return true;
  }
  // Its new validators, so that the next run can ask with them (the record
  // keeps its version and files).
  if (!not_modified && !a.local && (a.t.info.status == 200 || a.t.info.status == kStatusPartialContent)) {
    rememberSource(run, a.label, a.shown_url, a.t.info);
  }
  sourceUnchanged(run, a.metrics, "  = 未变更（版本 " + std::to_string(a.known->version) + "）\n");
  return true;
}

// A transfer that failed: handed back to be tried again when it may pass
// and `may_retry`; otherwise reported, and a mirror's request to wait
// remembered.
Retry transferFailed(Attempt& a, bool may_retry) {
  Retry retry;
  if (!a.local && may_retry && worthRetrying(a.t.info, &retry.asked)) {
    retry.again = true;
    retry.error = Printable(a.t.error);
    return retry;
  }
  downloadFailed(a.run, a.t.error);
  if (!a.local) originRefused(a.run, URLOrigin(a.url), a.t.info);
  return {};
}

// Whether the container came whole, unpacked and (with -verify) checked;
// otherwise reported.
bool unpacked(Attempt& a) {
  if (dbfetch::Result<dbfetch::CVDHeaderFields> header = dbfetch::ParseCVDHeader(a.download->header());
      header.ok()) {
    a.metrics.version = header.value().version;
    a.metrics.build_time = header.value().build_unix;
  }
  std::string why;
  ContainerDownload::Outcome outcome =
      a.t.stopped ? ContainerDownload::Outcome::kDamaged : a.download->Finish(&why);
  if (a.t.stopped) why = a.t.stop_reason;
  if (!a.download->verify_failure().empty()) {
    outcome = ContainerDownload::Outcome::kUnverified;
    why = a.download->verify_failure();
  }
  if (InterruptSignal() != 0) return false;  // said once, at the end of the run
  if (outcome == ContainerDownload::Outcome::kUnverified) {
    a.run.report.Failure("  ! 校验失败: " + Printable(why) + "\n");
    // Its .sign refused by the mirror: a refusal of the mirror itself.
    if (const ResponseInfo* refused = a.download->sign_refusal(); refused != nullptr && !a.local) {
      originRefused(a.run, URLOrigin(a.url), *refused);
    }
    return false;
  }
  if (outcome == ContainerDownload::Outcome::kDamaged) {
    a.run.report.Failure("  ! 解包失败: " + Printable(why) + "\n");
    return false;
  }
  return true;
}

// Whether `version` of `database` may replace what the directory holds:
// the record of versions accepted reads, and holds none newer. Otherwise
// refused, and the metrics say what the directory keeps.
bool noRollback(RunState& run, const std::string& database, int64_t version, SourceMetrics& metrics) {
  if (run.verified_record_broken) {
    // Which version the directory holds is not known.
    metrics.version = metrics.build_time = -1;
    run.report.Failure(std::string("  ! 校验失败: 无法读取版本记录 ") + kVerifiedFileName +
                       "（删除它可重新开始）\n");
    return false;
  }
  auto accepted = run.verified_versions.find(database);
  if (version >= 0 && accepted != run.verified_versions.end() && version < accepted->second) {
    // The version kept is the one recorded; its build time is not known.
    metrics.version = accepted->second;
    metrics.build_time = -1;
    run.report.Failure("  ! 校验失败: 版本回退 (" + std::to_string(version) + " < " +
                       std::to_string(accepted->second) + ")\n");
    return false;
  }
  return true;
}

// With -verify: whether the version a signature covers may be taken, said
// with what signed it; its number in *version. Without -verify, true.
bool authenticated(Attempt& a, int64_t* version) {
  RunState& run = a.run;
  const dbfetch::DatabaseInfo* cld_info = a.cld ? a.download->verified_info() : nullptr;
  if (!run.verify) return true;
  if (a.cld && cld_info == nullptr) {
    // The header of a .cld does not cover its body, and without a .info
    // nothing else does: the updater rebuilt it from signed patches, which
    // it checked itself.
    run.report.Progress("  = 未校验: 本地 .cld（由本机 ClamAV 更新程序校验）\n");
    return true;
  }
  // What is shown is what a signature covers: the header itself under a
  // detached signature; the fields in a .cld's own signed .info; otherwise
  // the fields in the body's own .info, which the header must repeat.
  int64_t build_unix = -1;
  auto covered = [&]() -> dbfetch::Result<dbfetch::CVDInfo> {
    if (cld_info != nullptr) return dbfetch::InfoHeader(cld_info->header, &build_unix);
    if (a.download->signed_detached()) return detachedInfo(a.download->header(), &build_unix);
    return dbfetch::AuthenticatedInfo(a.download->header(), a.download->info_line(), &build_unix);
  };
  const char* signed_by = cld_info != nullptr             ? "（.info 签名）"
                          : a.download->signed_detached() ? "（.sign 签名）"
                                                          : "";
  dbfetch::Result<dbfetch::CVDInfo> info = covered();
  if (!info.ok()) {
    run.report.Failure("  ! 校验失败: " + Printable(info.error()) + "\n");
    return false;
  }
  *version = dbfetch::ParseDecimal(info.value().version);
  a.metrics.version = *version;
  a.metrics.build_time = build_unix;
  if (!noRollback(run, a.database, *version, a.metrics)) return false;
  run.report.Progress("  = 已校验: 版本 " + Printable(info.value().version) + ", 构建于 " +
                      Printable(info.value().build_time) + signed_by + "\n");
  return true;
}

// With -if-changed: what was written, and what the server said of it, for
// the next run.
void recordCommitted(Attempt& a) {
  RunState& run = a.run;
  run.state.sources.erase(a.label);
  SourceState& record = rememberSource(run, a.label, a.shown_url, a.t.info);
  if (a.local) {
    record.etag = a.gate.local_validator;
    record.last_modified = "";
  }
  record.version = a.metrics.version;
  record.build_time = a.metrics.build_time;
  record.changed = static_cast<int64_t>(UnixNow());
  if (run.verify) record.signed_fields = signedFields(a.download->header());
  record.files = a.files->stored();
  for (StoredFile& stored : record.files) {
    auto seen = a.download->files_seen().find(stored.name);
    if (seen != a.download->files_seen().end()) stored.sha256 = hexDigest(seen->second.sha256);
  }
  run.state.failed_patches.erase(a.label);
}

// With -if-changed: the container's .info, kept with its files under a
// hidden name for the patches of the next versions (or, when it has none,
// the one kept before removed with them).
void keepInfo(Attempt& a) {
  const std::string hidden = KeptInfoName(a.database);
  if (a.download->info_text().empty()) {
    a.files->RemoveOnCommit(hidden, /*hidden=*/true);
  } else {
    a.files->StageHidden(hidden, a.download->info_text());
  }
}

// Writes the state file now, as the run has it, for what the next run must
// know even if this one ends before its own state is written (a patch
// tried, a mirror's refusal). The names this run changed go in with it as
// not yet handed on (with -on-change), since the sources it committed are
// recorded as current.
Status recordNow(RunState& run) {
  State written = run.state;
  if (run.keep_pending) {
    size_t dropped = 0;
    written.pending = NamesToHandOn(run.state.pending, run.changed, kMaxPendingNames, &dropped);
  }
  return WriteState(run.out, written);
}

// After a header asked for alone (a 206): whether the try is over, the
// container brought to the mirror's version by its patches (or refused
// then, or the mirror refusing a patch: its cool-down begins); false leaves
// the whole container to fetch. An update that fails is said; one tried is
// remembered for its (V, R) until it is committed, or refused by the mirror.
bool patched(Attempt& a) {
  RunState& run = a.run;
  dbfetch::Result<dbfetch::CVDHeaderFields> fields = dbfetch::ParseCVDHeader(a.download->header());
  if (!fields.ok()) return false;
  PatchSpan span{
      a.mirror, a.database, a.label, a.known, std::string(a.download->header()), fields.value().version};
  if (!Patchable(run, span)) return false;
  const int64_t from = a.known->version, to = span.to;
  // Recorded as tried, on disk, before the first patch is asked for, and
  // cleared once the patched files are committed: a run that ends in any
  // other way (killed included) leaves it, and the next takes the whole
  // container rather than the same patches again.
  run.state.failed_patches[a.label] = {from, to};
  if (Status saved = recordNow(run); !saved.ok()) {
    wholeInstead(run, Increment::kPatches, Printable(saved.error()));
    return false;
  }
  ContainerPatch patch(run, std::move(span));
  Stopwatch stopwatch;
  Status ready = patch.Prepare();
  a.metrics.download_seconds += stopwatch.Seconds();
  a.metrics.downloaded_bytes += static_cast<int64_t>(patch.downloaded());
  if (InterruptSignal() != 0) return true;  // said once, at the end of the run
  if (!ready.ok() && patch.refusal() != nullptr) {
    // The mirror refused a patch: nothing more is asked of it, the files
    // stay as they are, and the patches are tried again after the cool-down.
    run.state.failed_patches.erase(a.label);
    downloadFailed(run, ready.error());
    originRefused(run, URLOrigin(a.url), *patch.refusal());
    // On disk at once, as the try was: a run killed now leaves the next
    // one waiting, not fetching the whole container from this mirror.
    (void)recordNow(run);
    return true;
  }
  if (!ready.ok()) {
    wholeInstead(run, Increment::kPatches, Printable(ready.error()));
    return false;
  }
  a.metrics.version = to;
  a.metrics.build_time = patch.build_unix();
  if (run.verify && !noRollback(run, a.database, to, a.metrics)) return true;
  run.report.Progress("  = 增量更新: 版本 " + std::to_string(from) + " → " + std::to_string(to) + "（" +
                      std::to_string(patch.patches()) + " 个补丁，共 " +
                      std::to_string(patch.downloaded() / 1024) + " KB）\n");
  if (run.verify) {
    run.report.Progress("  = 已校验: 版本 " + std::to_string(to) + ", 构建于 " +
                        Printable(patch.build_time()) + "（增量）\n");
  }
  const int64_t produced = run.files_produced;
  if (!patch.Commit(a.metrics)) return true;
  a.metrics.patched = true;
  // Current, though no file of it may have been written.
  if (run.files_produced == produced) ++run.unchanged;
  if (run.verify) rememberVerified(run, a.database, to);
  run.state.failed_patches.erase(a.label);
  run.state.sources.erase(a.label);  // a.known goes with it
  a.known = nullptr;
  SourceState& record = rememberSource(run, a.label, a.shown_url, a.t.info);
  record.version = to;
  record.build_time = patch.build_unix();
  if (run.verify) record.signed_fields = signedFields(a.download->header());
  record.changed = static_cast<int64_t>(UnixNow());
  record.files = patch.files();
  return true;
}

// One try at a database: fetched or read, unpacked as it comes, its files
// renamed into place once it is whole (and, with -verify, its MD5 and
// signature hold). With `may_retry`, a failure that may pass is not
// reported but handed back.
Retry containerAttempt(RunState& run, const std::string& mirror, const std::string& database, bool local,
                       bool may_retry) {
  Attempt a(run, mirror, database, local);
  // A container not taken leaves no connection behind: its server may yet
  // send what it did not declare, to be read as the next answer.
  struct CloseUnlessTaken {
    Client& client;
    bool taken = false;
    ~CloseUnlessTaken() {
      if (!taken) client.CloseConnections();
    }
  } connections{run.client};
  // With -if-changed, a container of a known version is first asked for by
  // its header alone, so that a new version may come by its patches.
  const bool header_first = !local && run.if_changed && a.known != nullptr && a.known->version >= 0;
  Headers headers;
  if (header_first) headers["Range"] = kContainerHeaderRange;
  transfer(a, headers, a.known);
  if (endedUnchanged(a)) return {};
  // A 206 is a header answer only when the client took it as the range
  // asked for; any other 206 it refused, and the whole container is fetched
  // all the same.
  if (header_first && a.t.info.status == kStatusPartialContent) {
    if (a.t.complete && a.download->header_answer() && patched(a)) return {};
    // The whole container, then: it changed, so nothing is asked but it.
    transfer(a, Headers{}, nullptr);
    if (endedUnchanged(a)) return {};
  }
  if (!a.t.complete && !a.t.stopped) return transferFailed(a, may_retry);
  int64_t version = -1;
  if (!unpacked(a) || !authenticated(a, &version)) return {};
  if (run.if_changed) keepInfo(a);
  connections.taken = true;
  a.files->Commit(run, a.metrics);
  if (version >= 0) rememberVerified(run, database, version);
  if (run.if_changed && a.metrics.success) recordCommitted(a);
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
  retryWhileWorth(run,
                  [&](bool may_retry) { return containerAttempt(run, mirror, database, local, may_retry); });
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
