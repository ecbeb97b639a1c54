#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "cmd/vedevo/files.h"
#include "cmd/vedevo/interrupt.h"
#include "cmd/vedevo/stage_common.h"
#include "cmd/vedevo/stages.h"
#include "internal/dbfetch/content_sniffer.h"
#include "internal/dbfetch/fields.h"
#include "internal/dbfetch/hash_lines.h"
#include "internal/dbfetch/hash_merge.h"
#include "internal/dbfetch/utf8.h"
#include "internal/dbfetch/zip.h"

namespace vedevo {
namespace {

using dbfetch::Status;

// `text` as one path segment: everything but the unreserved characters
// percent-encoded, and a segment of dots encoded too, so that it can never
// be taken for "." or "..".
std::string escapePathSegment(const std::string& text) {
  if (text.find_first_not_of('.') == std::string::npos) {
    return dbfetch::PercentEncode(text, [](unsigned char) { return false; });
  }
  return dbfetch::PercentEncode(
      text, [](unsigned char c) { return isalnum(c) || c == '-' || c == '_' || c == '~' || c == '.'; });
}

// Why a text is no hash list, for its "内容无效" line; empty when it may be
// one. The service's answer is data: the caller escapes the whole line.
std::string notAList(dbfetch::ContentSniffer::Verdict verdict, const std::string& answer) {
  switch (verdict) {
    case dbfetch::ContentSniffer::kBinary:
      return "二进制或 UTF-16 内容，不是哈希列表";
    case dbfetch::ContentSniffer::kMarkup:
      return "HTML/XML 页面，不是哈希列表";
    case dbfetch::ContentSniffer::kJSON:
      return "JSON 应答，不是哈希列表" + (answer.empty() ? "" : "（服务答复: " + answer + "）");
    case dbfetch::ContentSniffer::kUndecided:
    case dbfetch::ContentSniffer::kText:
      break;
  }
  return "";
}

// The first `n` characters of `text`: a byte that is not UTF-8 counts as
// one, as Printable escapes it.
std::string firstCharacters(std::string_view text, size_t n) {
  size_t end = 0;
  for (size_t k = 0; k < n && end < text.size(); ++k) {
    size_t length = 0;
    if (dbfetch::DecodeUTF8(text.substr(end), &length) < 0) length = 1;
    end += length;
  }
  return std::string(text.substr(0, end));
}

// Why a text that `checker` refused is no hash list: its first line that is
// no hash, with `secrets` hidden, cut at 60 characters and escaped.
std::string notAHashLine(const dbfetch::HashListChecker& checker, const std::vector<std::string>& secrets) {
  return "第 " + std::to_string(checker.bad_line()) + " 行不是哈希: «" +
         Printable(firstCharacters(RedactSecrets(checker.bad_text(), secrets), 60)) + "»";
}

// The size and SHA-256 of the regular file at `path`; an empty digest when
// it cannot be read.
StoredFile fileDigest(const std::string& path) {
  StoredFile file;
  dbfetch::SHA256Hasher hasher;
  Status read = ReadFileInPieces(path, UINT64_MAX, [&](std::string_view piece) {
    if (InterruptSignal() != 0) return Status::Error(InterruptedText());
    file.size += piece.size();
    hasher.Update(piece);
    return Status::OK();
  });
  dbfetch::Result<dbfetch::SHA256Digest> digest = hasher.Finish();
  if (read.ok() && digest.ok()) file.sha256 = hexDigest(digest.value());
  return file;
}

// The hash lines of the list at `path`, as far as it can be read: 0 when
// there is none.
int64_t existingHashLines(const std::string& path) {
  dbfetch::HashLineCounter counter;
  (void)ReadFileInPieces(path, UINT64_MAX, [&](std::string_view piece) {
    counter.Feed(piece);
    return Status::OK();
  });
  return counter.Finish();
}

// Judges a text as it arrives: a page, a JSON answer, binary or UTF-16
// (the sniffer's verdicts, which say more) or any line that is no hash of
// `hex_digits` digits makes it no hash list. Counts its hash lines.
class ListJudge {
 public:
  ListJudge(size_t hex_digits, const std::vector<std::string>& secrets)
      : checker_(hex_digits), digits_(hex_digits), secrets_(secrets) {}
  // The next piece; false once the text shows it is no hash list.
  bool Feed(std::string_view data) {
    if (!refusal_.empty()) return false;
    const dbfetch::ContentSniffer::Verdict verdict = sniffer_.Feed(data);
    return judge(verdict, checker_.Feed(data));
  }
  // The end of the text: false when it is no hash list. Then the next Feed
  // begins another text.
  bool EndText() {
    if (!refusal_.empty()) return false;
    const dbfetch::ContentSniffer::Verdict verdict = sniffer_.Finish();
    if (!judge(verdict, checker_.Finish())) return false;
    hash_lines_ += checker_.hash_lines();
    sniffer_ = dbfetch::ContentSniffer();
    checker_ = dbfetch::HashListChecker(digits_);
    return true;
  }
  // The hash lines of the texts ended.
  int64_t hash_lines() const { return hash_lines_; }
  // Why a text is no hash list; empty while none has shown that.
  const std::string& refusal() const { return refusal_; }

 private:
  // A line that is no hash waits for the sniffer's verdict, which says more
  // of a page or an answer.
  bool judge(dbfetch::ContentSniffer::Verdict verdict, bool lines_pass) {
    refusal_ = notAList(verdict, sniffer_.answer());
    if (refusal_.empty() && verdict == dbfetch::ContentSniffer::kText && !lines_pass)
      refusal_ = notAHashLine(checker_, secrets_);
    return refusal_.empty();
  }

  dbfetch::ContentSniffer sniffer_;
  dbfetch::HashListChecker checker_;
  size_t digits_;
  const std::vector<std::string>& secrets_;
  int64_t hash_lines_ = 0;
  std::string refusal_;
};

// The output list of an export: written as it comes, each text of it (the
// body, or each member) judged on the way, its hash lines counted, and
// renamed into place when whole.
class ExportOutput {
 public:
  // With `digest`, the SHA-256 of the list is taken as it is written.
  ExportOutput(std::unique_ptr<StagedFile> file, bool digest, size_t hex_digits,
               const std::vector<std::string>& secrets)
      : file_(std::move(file)), digest_(digest), judge_(hex_digits, secrets) {}
  // The next piece of the current text. Fails once the text shows it is no
  // hash list (refusal() says why), or with the write's error.
  Status Write(std::string_view data) {
    if (!judge_.Feed(data)) return Status::Error(judge_.refusal());
    return WriteBetweenTexts(data);
  }
  // The current text is over; the next Write begins another. Fails as
  // Write does when the whole text shows it is no hash list.
  Status EndText() {
    if (!judge_.EndText()) return Status::Error(judge_.refusal());
    return Status::OK();
  }
  // Bytes of the list outside its texts: the line feed after a member.
  Status WriteBetweenTexts(std::string_view data) {
    if (digest_) hasher_.Update(data);
    return file_->Write(data);
  }
  Status Commit() { return file_->Commit(); }
  uint64_t size() const { return file_->size(); }
  // With digest, the SHA-256 of the whole list, in hex; otherwise, or when
  // it cannot be had, empty.
  std::string Sha256() {
    if (!digest_) return "";
    dbfetch::Result<dbfetch::SHA256Digest> digest = hasher_.Finish();
    return digest.ok() ? hexDigest(digest.value()) : "";
  }
  int64_t HashLines() const { return judge_.hash_lines(); }
  // Why a text of it is no hash list; empty while none has shown that.
  const std::string& refusal() const { return judge_.refusal(); }

 private:
  std::unique_ptr<StagedFile> file_;
  bool digest_;
  dbfetch::SHA256Hasher hasher_;
  ListJudge judge_;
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
  Status Write(std::string_view data) override {
    // Unpacking from the spool takes a while for a large export: an
    // interrupt stops it here, as it stops a transfer.
    if (InterruptSignal() != 0) return record(Status::Error(InterruptedText()));
    return record(output_.Write(data));
  }
  Status End() override {
    if (Status ended = output_.EndText(); !ended.ok()) return record(ended);
    return record(output_.WriteBetweenTexts("\n"));
  }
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

// What failed with an export, for its line; or kUnchanged, a list the same
// as the one in place, which is left as it is.
enum class ExportFailure { kNone, kContent, kUnzip, kWrite, kUnchanged };

// One export on its way: a zip archive (it starts with "PK") is spooled to
// an unnamed file while its first member is unpacked into the output list
// as it arrives; once it is whole, the central directory must agree, or the
// members are unpacked from the spool afresh. A plain list goes straight
// into the output list. A text that is no hash list stops the transfer as
// soon as its start shows it; members past `max_total` in total, as soon as
// the first one passes it.
class ExportDownload : public BodySink {
 public:
  ExportDownload(const std::string& out, const std::string& path, uint64_t max_total, size_t hex_digits,
                 const std::vector<std::string>& secrets)
      : out_(out), path_(path), max_total_(max_total), hex_digits_(hex_digits), secrets_(secrets) {}

  Status Write(std::string_view data) override {
    received_ += data.size();
    if (mode_ == Mode::kUndecided) {
      size_t take = std::min(data.size(), 2 - lead_.size());
      lead_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (lead_.size() < 2) return Status::OK();
      if (Status decided = decide(); !decided.ok()) return decided;
    }
    return pass(data);
  }

  // After the last byte: stores the list, or says why not. With
  // `keep_the_same`, a list the same as the file in place (its size and
  // SHA-256, read from the disk) is not stored, and kUnchanged says so.
  ExportFailure Finish(const char* expected_member, std::string* why, int64_t* hash_lines,
                       bool keep_the_same = false) {
    if (mode_ == Mode::kUndecided) {
      if (Status decided = decide(); !decided.ok()) return fail(why);
    }
    if (mode_ == Mode::kZip && first_->Complete() && first_->Matches(*spool_)) {
      // The usual export, one member, was unpacked as it arrived, and the
      // central directory agrees: name, method, CRC-32, sizes, and the very
      // compressed bytes.
      spool_.reset();
      if (expected_member != nullptr && first_->name() != expected_member) {
        return fail(why, ExportFailure::kUnzip,
                    std::string("导出中没有成员 ") + expected_member + "（其文件名可能已变更）");
      }
      if (Status ended = output_->EndText(); !ended.ok())
        return fail(why, ExportFailure::kContent, ended.error());
      if (Status ended = output_->WriteBetweenTexts("\n"); !ended.ok())
        return fail(why, ExportFailure::kWrite, ended.error());
    } else if (mode_ == Mode::kZip) {
      // Anything else is unpacked from the spooled archive, afresh.
      output_.reset();
      dbfetch::Result<std::unique_ptr<StagedFile>> staged = StagedFile::Create(path_);
      if (!staged.ok()) return fail(why, ExportFailure::kWrite, staged.error());
      output_ = std::make_unique<ExportOutput>(std::move(staged).value(), digest_, hex_digits_, secrets_);
      MemberJoiner joiner(*output_);
      Status streamed = dbfetch::StreamZip(*spool_, joiner, max_total_);
      spool_.reset();
      if (!output_->refusal().empty()) return fail(why, ExportFailure::kContent, output_->refusal());
      if (!joiner.write_error().empty()) return fail(why, ExportFailure::kWrite, joiner.write_error());
      if (!streamed.ok()) return fail(why, ExportFailure::kUnzip, streamed.error());
      // The keyed export is one named member; another name means the
      // service changed what it serves.
      if (expected_member != nullptr && std::find(joiner.names().begin(), joiner.names().end(),
                                                  std::string(expected_member)) == joiner.names().end()) {
        return fail(why, ExportFailure::kUnzip,
                    std::string("导出中没有成员 ") + expected_member + "（其文件名可能已变更）");
      }
    } else if (Status ended = output_->EndText(); !ended.ok()) {
      return fail(why, ExportFailure::kContent, ended.error());
    }
    *hash_lines = output_->HashLines();
    // A list without a hash line never replaces one that has some.
    if (*hash_lines == 0) {
      if (int64_t earlier = existingHashLines(path_); earlier > 0) {
        return fail(why, ExportFailure::kContent,
                    "没有哈希行，保留原有列表（" + std::to_string(earlier) + " 条）");
      }
    }
    stored_ = StoredFile{"", output_->size(), output_->Sha256()};
    if (keep_the_same && !stored_.sha256.empty()) {
      struct stat st;
      // The file itself, not what the state says of it: one damaged at
      // its recorded size is replaced.
      if (stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<uint64_t>(st.st_size) == stored_.size && fileDigest(path_) == stored_) {
        return ExportFailure::kUnchanged;
      }
    }
    if (Status committed = output_->Commit(); !committed.ok()) {
      return fail(why, ExportFailure::kWrite, committed.error());
    }
    return ExportFailure::kNone;
  }

  // The list stored by Finish: its size and SHA-256 (the name is left out).
  const StoredFile& stored() const { return stored_; }

  ExportFailure failure() const { return failure_; }
  // Takes the SHA-256 of the list, for Finish's comparison and stored().
  void DigestList() { digest_ = true; }
  // The bytes of the body taken, whether or not it was stored.
  uint64_t received() const { return received_; }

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
    output_ = std::make_unique<ExportOutput>(std::move(staged).value(), digest_, hex_digits_, secrets_);
    if (dbfetch::IsZip(lead)) {
      dbfetch::Result<std::unique_ptr<SpoolFile>> spool = SpoolFile::Create(out_);
      if (!spool.ok()) return stop(ExportFailure::kWrite, spool.error());
      spool_ = std::move(spool).value();
      to_output_ = std::make_unique<ToOutput>(*output_);
      first_ = std::make_unique<dbfetch::FirstMemberStream>(*to_output_, max_total_);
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
      // A member that shows itself no hash list, or passes the limit, fails
      // the archive, whatever its central directory says.
      if (!output_->refusal().empty()) return stop(ExportFailure::kContent, output_->refusal());
      if (!first_->failure().empty()) return stop(ExportFailure::kUnzip, first_->failure());
      return written;
    }
    Status written = output_->Write(data);
    if (!output_->refusal().empty()) return stop(ExportFailure::kContent, output_->refusal());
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
  uint64_t max_total_;
  size_t hex_digits_;
  const std::vector<std::string>& secrets_;
  uint64_t received_ = 0;
  Mode mode_ = Mode::kUndecided;
  std::string lead_;  // the first two bytes, until they tell zip from plain
  std::unique_ptr<SpoolFile> spool_;
  std::unique_ptr<ExportOutput> output_;
  std::unique_ptr<ToOutput> to_output_;
  std::unique_ptr<dbfetch::FirstMemberStream> first_;
  ExportFailure failure_ = ExportFailure::kNone;
  std::string reason_;
  StoredFile stored_;
  bool digest_ = false;
};

// Reads `file` from the directory of a "file:" export mirror into `sink`,
// as a download would arrive: its size, or why not.
dbfetch::Result<uint64_t> readExportFile(RunState& run, const std::string& mirror, const char* file,
                                         BodySink& sink, ResponseInfo* info) {
  using R = dbfetch::Result<uint64_t>;
  dbfetch::Result<std::string> dir = FileURLPath(mirror);
  if (!dir.ok()) return R::Error(dir.error());
  uint64_t size = 0;
  Status read = ReadFileInPieces(dir.value() + "/" + file, run.max_body, [&](std::string_view piece) {
    if (InterruptSignal() != 0) return Status::Error(InterruptedText());
    size += piece.size();
    Status written = sink.Write(piece);
    info->stopped_by_sink = !written.ok();
    return written;
  });
  if (!read.ok()) return R::Error(read.error());
  return size;
}

// A list of recent additions as it arrives: judged as a full export's
// text is, and held whole (it is small) for the merge.
class RecentDownload : public BodySink {
 public:
  RecentDownload(size_t hex_digits, const std::vector<std::string>& secrets) : judge_(hex_digits, secrets) {}
  Status Write(std::string_view data) override {
    received_ += data.size();
    if (body_.size() + data.size() >= kMaxRecentList) {
      refusal_ = "最近新增列表过大（" + std::to_string(kMaxRecentList >> 20) + " MiB 或以上）";
      return Status::Error(refusal_);
    }
    if (!judge_.Feed(data)) {
      refusal_ = judge_.refusal();
      return Status::Error(refusal_);
    }
    body_.append(data);
    return Status::OK();
  }
  // After the last byte: false when the list is no hash list, or has no
  // hash line; refusal() says why.
  bool Finish() {
    if (!judge_.EndText()) {
      refusal_ = judge_.refusal();
    } else if (judge_.hash_lines() == 0) {
      refusal_ = "没有哈希行";
    }
    return refusal_.empty();
  }
  const std::string& body() const { return body_; }
  uint64_t received() const { return received_; }
  const std::string& refusal() const { return refusal_; }

 private:
  ListJudge judge_;
  std::string body_;
  uint64_t received_ = 0;
  std::string refusal_;
};

// The Last-Modified of an answer, as the state keeps it: left out when it
// does not read or lies in the future (the server's mistake).
std::string keptLastModified(const std::string& last_modified) {
  const time_t modified = curl_getdate(last_modified.c_str(), nullptr);
  constexpr int64_t kClockSkew = 300;
  return sendableValidator(last_modified) && modified != -1 && modified <= static_cast<time_t>(UnixNow()) + kClockSkew
             ? last_modified
             : "";
}

// Whether an export known from the state is brought up to date from its
// recent additions now: its last full download is less than
// kFullExportMaxAge old (and not in the future: the clock went back), and
// its recent list did not answer 404 or 410 within kRecentUnavailableFor.
bool recentDue(RecentState& recent, int64_t now) {
  // A memo recorded while the clock was ahead lasts no longer than it would have.
  recent.unavailable_until = std::min(recent.unavailable_until, now + kRecentUnavailableFor);
  return recent.full_time > 0 && recent.full_time <= now && now - recent.full_time < kFullExportMaxAge &&
         recent.unavailable_until <= now;
}

// What came of an export's recent additions: it is done for this run
// (merged, unchanged, failed to write, or interrupted), or the full export
// is to come instead.
enum class RecentOutcome { kDone, kFullInstead };

// What the stage knows of one export, for its recent additions.
struct RecentRequest {
  const ExportSource& source;
  std::string url;     // of the recent list; for a "file:" mirror, its path
  bool local = false;  // read from a "file:" mirror directory
  Headers headers;     // the Auth-Key, when sent
  const std::vector<std::string>& secrets;
  std::function<std::string(const std::string&)> shown;
};

// Fetches the recent additions of `r.source` and appends those its list
// lacks (HashMerge): the list is staged as the old one plus the new hashes,
// and renamed into place. On kFullInstead, *why says why.
RecentOutcome updateFromRecent(RunState& run, const RecentRequest& r, SourceMetrics& metrics,
                               std::string* why) {
  const ExportSource& e = r.source;
  SourceState& record = run.state.sources[e.output];
  const std::string path = JoinPath(run.out, e.output);
  const int64_t now = static_cast<int64_t>(UnixNow());
  RecentDownload download(e.hex_digits, r.secrets);
  ResponseInfo info;
  dbfetch::Result<uint64_t> fetched = dbfetch::Result<uint64_t>::Error("");
  Stopwatch stopwatch;
  if (r.local) {
    if (!PathExists(r.url)) {
      // A mirror directory without recent lists: as a 404 from a server.
      record.recent.unavailable_until = now + kRecentUnavailableFor;
      *why = std::string("镜像目录中没有 ") + e.recent_file;
      return RecentOutcome::kFullInstead;
    }
    uint64_t size = 0;
    Status read = ReadFileInPieces(r.url, kMaxRecentList, [&](std::string_view piece) {
      if (InterruptSignal() != 0) return Status::Error(InterruptedText());
      size += piece.size();
      Status written = download.Write(piece);
      info.stopped_by_sink = !written.ok();
      return written;
    });
    fetched = read.ok() ? dbfetch::Result<uint64_t>(size) : dbfetch::Result<uint64_t>::Error(read.error());
    metrics.download_seconds += stopwatch.Seconds();
  } else {
    Headers request = r.headers;
    SourceState validators;
    validators.etag = record.recent.etag;
    validators.last_modified = record.recent.last_modified;
    for (const auto& [name, value] : conditionalHeaders(&validators)) request[name] = value;
    fetched = fetchTo(run.client, r.url, &request, &info, download);
    metrics.download_seconds += stopwatch.Seconds();
    if (answeredNotModified(&validators, info)) {
      metrics.recent_merged = true;
      sourceUnchanged(run, metrics, "  = 未变更\n");
      return RecentOutcome::kDone;
    }
  }
  metrics.downloaded_bytes += static_cast<int64_t>(download.received());
  if (InterruptSignal() != 0) return RecentOutcome::kDone;  // said once, at the end of the run
  if (!fetched.ok()) {
    if (info.stopped_by_sink) {
      *why = download.refusal().empty() ? fetched.error() : download.refusal();
    } else {
      *why = r.shown(fetched.error());
      if (info.status == kStatusNotFound || info.status == kStatusGone)
        record.recent.unavailable_until = now + kRecentUnavailableFor;
    }
    return RecentOutcome::kFullInstead;
  }
  if (!download.Finish()) {
    *why = download.refusal();
    return RecentOutcome::kFullInstead;
  }

  // The old list is read twice, never held: once to find what it lacks,
  // then, when it lacks something, copied with the additions after it.
  dbfetch::HashMerge merge(download.body());
  dbfetch::HashLineCounter counter;
  Status read = ReadFileInPieces(path, UINT64_MAX, [&](std::string_view piece) {
    if (InterruptSignal() != 0) return Status::Error(InterruptedText());
    merge.FeedOld(piece);
    counter.Feed(piece);
    return Status::OK();
  });
  if (InterruptSignal() != 0) return RecentOutcome::kDone;
  if (!read.ok()) {
    *why = r.shown(read.error());
    return RecentOutcome::kFullInstead;
  }
  const std::string appended = merge.Finish();
  const int64_t added = merge.added();
  const int64_t hash_lines = counter.Finish() + added;
  metrics.recent_merged = true;
  metrics.hash_lines = hash_lines;
  auto rememberRecent = [&] {
    record.recent.etag = r.local || !sendableValidator(info.etag) ? "" : info.etag;
    record.recent.last_modified = r.local ? "" : keptLastModified(info.last_modified);
  };
  if (added == 0) {
    rememberRecent();
    sourceUnchanged(run, metrics, "  = 未变更\n");
    return RecentOutcome::kDone;
  }

  StoredFile stored{e.output, 0, ""};
  Status written = [&]() -> Status {
    dbfetch::Result<std::unique_ptr<StagedFile>> staged = StagedFile::Create(path);
    if (!staged.ok()) return Status::Error(staged.error());
    dbfetch::SHA256Hasher hasher;
    Status copied = ReadFileInPieces(path, UINT64_MAX, [&](std::string_view piece) {
      if (InterruptSignal() != 0) return Status::Error(InterruptedText());
      hasher.Update(piece);
      return staged.value()->Write(piece);
    });
    if (!copied.ok()) return copied;
    hasher.Update(appended);
    if (Status more = staged.value()->Write(appended); !more.ok()) return more;
    dbfetch::Result<dbfetch::SHA256Digest> digest = hasher.Finish();
    if (!digest.ok()) return Status::Error(digest.error());
    stored.size = staged.value()->size();
    stored.sha256 = hexDigest(digest.value());
    return staged.value()->Commit();
  }();
  if (InterruptSignal() != 0) return RecentOutcome::kDone;
  if (!written.ok()) {
    metrics.recent_merged = false;
    metrics.hash_lines = -1;
    run.report.Failure("  ! 写入失败: " + r.shown(written.error()) + "\n");
    return RecentOutcome::kDone;
  }
  run.report.Progress("  = 增量: 新增 " + std::to_string(added) + " 条哈希（最近 48 小时）\n");
  run.report.Progress("  + " + std::string(e.output) + " (" + std::to_string(hash_lines) + " 条哈希)\n");
  ++run.files_produced;
  run.changed.push_back(e.output);
  metrics.success = true;
  metrics.success_time = UnixNow();
  record.files = {stored};
  record.changed = now;
  // The full export's validators no longer describe the list: the next
  // full download asks for it whole.
  record.etag.clear();
  record.last_modified.clear();
  rememberRecent();
  return RecentOutcome::kDone;
}

}  // namespace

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
  auto shown = [&](const std::string& text) { return Printable(RedactSecrets(text, secrets)); };
  ExchangeLog::Hidden hidden(run.exchanges, secrets);

  const bool local = isFileMirror(origins.mirror);
  for (const ExportSource& e : kExportSources) {
    if (InterruptSignal() != 0) return;
    std::string url = mirrored ? origins.mirror + "/" + e.keyed_file
                      : keyed  ? origins.keyed + kKeyedExportPrefix + segment + "/" + e.keyed_file
                               : origins.legacy + e.legacy_path;
    const std::string shown_url = shown(RedactURL(url));
    SourceMetrics& metrics = run.metrics.sources[e.output];
    const std::string origin = local ? "" : URLOrigin(url);
    const SourceState* known = knownSource(run, e.output, shown_url);
    const int64_t now = static_cast<int64_t>(UnixNow());
    // Between full downloads, the recent additions instead; the full
    // export when they fail in any way.
    if (known != nullptr && recentDue(run.state.sources[e.output].recent, now)) {
      RecentRequest recent{e, "", local, headers, secrets, shown};
      recent.url = mirrored ? origins.mirror + "/" + e.recent_file
                   : keyed  ? origins.keyed + kKeyedExportPrefix + segment + "/" + e.recent_file
                            : origins.legacy + e.recent_legacy_path;
      run.report.Progress("下载 " + shown(RedactURL(recent.url)) + " ...\n");
      if (coolingDown(run, origin)) continue;
      if (local) {
        dbfetch::Result<std::string> dir = FileURLPath(origins.mirror);
        recent.url = dir.ok() ? dir.value() + "/" + e.recent_file : "";
      }
      std::string why;
      try {
        if (updateFromRecent(run, recent, metrics, &why) == RecentOutcome::kDone) continue;
      } catch (const std::exception&) {  // bad_alloc from a library: the full export may still do
        why = "out of memory";
      }
      run.report.Warning("  ~ 最近新增列表不可用，改为下载完整导出: " + shown(why) + "\n");
      run.report.Progress("下载 " + shown_url + " ...\n");
    } else {
      run.report.Progress("下载 " + shown_url + " ...\n");
      if (coolingDown(run, origin)) continue;
    }
    // The export as a whole: tried again while it fails in a way that may
    // pass and -retries allows.
    for (int64_t n = 0;; ++n) {
      try {
        Stopwatch stopwatch;
        ResponseInfo info;
        ExportDownload download(run.out, JoinPath(run.out, e.output), run.max_export, e.hex_digits, secrets);
        if (run.if_changed) download.DigestList();
        dbfetch::Result<uint64_t> fetched =
            local ? readExportFile(run, origins.mirror, e.keyed_file, download, &info)
                  : fetchSource(run, url, headers, known, &info, download);
        metrics.download_seconds += stopwatch.Seconds();
        metrics.downloaded_bytes += static_cast<int64_t>(download.received());
        // A 304 is taken only as the answer to a question asked: the list
        // in place is the full export as it stands.
        if (!local && answeredNotModified(known, info)) {
          run.state.sources[e.output].recent.full_time = static_cast<int64_t>(UnixNow());
          sourceUnchanged(run, metrics, "  = 未变更\n");
          break;
        }
        std::string why;
        ExportFailure failure = download.failure();
        int64_t hash_lines = 0;
        if (!fetched.ok() && !info.stopped_by_sink) {
          int64_t asked = -1;
          if (!local && n < run.retries && worthRetrying(info, &asked)) {
            if (waitToRetry(run, n + 1, asked, shown(fetched.error()))) continue;
            break;
          }
          if (InterruptSignal() != 0) break;  // said once, at the end of the run
          rememberCooldown(run, origin, info);
          run.report.Failure("  ! 下载失败: " + shown(fetched.error()) +
                             (mirrored ? "" : "（可能需 -abuse-key）") + "\n");
          if (keyed && info.status == kStatusNotFound) {
            run.report.Failure(std::string("  ! 导出服务上没有 ") + e.keyed_file +
                               "：它的文件名可能已变更\n");
          }
          break;
        }
        if (InterruptSignal() != 0) break;
        if (fetched.ok())
          failure =
              download.Finish(keyed || mirrored ? e.member : nullptr, &why, &hash_lines, known != nullptr);
        else
          why = fetched.error();
        // Cut short by an interrupt: said once, at the end of the run.
        if (failure != ExportFailure::kNone && failure != ExportFailure::kUnchanged && InterruptSignal() != 0)
          break;
        switch (failure) {
          case ExportFailure::kContent:
            run.report.Failure("  ! 内容无效: " + shown(why) + "\n");
            break;
          case ExportFailure::kUnzip:
            run.report.Failure("  ! 解压失败: " + shown(why) + "\n");
            break;
          case ExportFailure::kWrite:
            run.report.Failure("  ! 写入失败: " + shown(why) + "\n");
            break;
          case ExportFailure::kUnchanged: {
            metrics.hash_lines = hash_lines;
            // The same list under new validators: the next run asks with
            // those.
            SourceState& record = rememberSource(run, e.output, shown_url, info);
            StoredFile stored = download.stored();
            stored.name = e.output;
            record.files = {stored};
            record.recent.full_time = static_cast<int64_t>(UnixNow());
            sourceUnchanged(run, metrics, "  = 未变更\n");
            break;
          }
          case ExportFailure::kNone:
            metrics.hash_lines = hash_lines;
            run.report.Progress("  + " + std::string(e.output) + " (" + std::to_string(hash_lines) +
                                " 条哈希)\n");
            ++run.files_produced;
            run.changed.push_back(e.output);
            metrics.success = true;
            metrics.success_time = UnixNow();
            if (run.if_changed) {
              // A recent list found missing stays so; the recent list's
              // validators go with the list they were merged into.
              const int64_t unavailable_until = run.state.sources[e.output].recent.unavailable_until;
              run.state.sources.erase(e.output);
              SourceState& record = rememberSource(run, e.output, shown_url, info);
              record.changed = static_cast<int64_t>(UnixNow());
              record.recent.full_time = record.changed;
              record.recent.unavailable_until = unavailable_until;
              StoredFile stored = download.stored();
              stored.name = e.output;
              record.files = {stored};
            }
            break;
        }
      } catch (const std::exception&) {  // bad_alloc from a library: this export is lost, the run goes on
        run.report.Failure("  ! 下载失败: out of memory\n");
      }
      break;
    }
  }
}

}  // namespace vedevo
