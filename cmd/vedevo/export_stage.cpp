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
    if (Status ended = mode_ == Mode::kZip ? endZip(expected_member) : endText(); !ended.ok())
      return fail(why);
    *hash_lines = output_->HashLines();
    if (Status kept = keepEarlierHashes(*hash_lines); !kept.ok()) return fail(why);
    stored_ = StoredFile{"", output_->size(), output_->Sha256()};
    if (keep_the_same && sameAsInPlace()) return ExportFailure::kUnchanged;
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

  // The end of a plain list: its one text judged whole.
  Status endText() {
    if (Status ended = output_->EndText(); !ended.ok()) return stop(ExportFailure::kContent, ended.error());
    return Status::OK();
  }

  // The end of a zipped export: the usual one, one member unpacked as it
  // arrived, taken when the central directory agrees (name, method, CRC-32,
  // sizes, and the very compressed bytes); anything else unpacked from the
  // spooled archive afresh. The keyed export is one named member,
  // `expected_member`: another name means the service changed what it
  // serves.
  Status endZip(const char* expected_member) {
    if (!first_->Complete() || !first_->Matches(*spool_)) return unpackSpool(expected_member);
    spool_.reset();
    if (expected_member != nullptr && first_->name() != expected_member) {
      return stop(ExportFailure::kUnzip, missingMember(expected_member));
    }
    if (Status ended = endText(); !ended.ok()) return ended;
    if (Status ended = output_->WriteBetweenTexts("\n"); !ended.ok())
      return stop(ExportFailure::kWrite, ended.error());
    return Status::OK();
  }

  // Every member of the spooled archive, into a new output list.
  Status unpackSpool(const char* expected_member) {
    output_.reset();
    dbfetch::Result<std::unique_ptr<StagedFile>> staged = StagedFile::Create(path_);
    if (!staged.ok()) return stop(ExportFailure::kWrite, staged.error());
    output_ = std::make_unique<ExportOutput>(std::move(staged).value(), digest_, hex_digits_, secrets_);
    MemberJoiner joiner(*output_);
    Status streamed = dbfetch::StreamZip(*spool_, joiner, max_total_);
    spool_.reset();
    if (!output_->refusal().empty()) return stop(ExportFailure::kContent, output_->refusal());
    if (!joiner.write_error().empty()) return stop(ExportFailure::kWrite, joiner.write_error());
    if (!streamed.ok()) return stop(ExportFailure::kUnzip, streamed.error());
    if (expected_member != nullptr && std::find(joiner.names().begin(), joiner.names().end(),
                                                std::string(expected_member)) == joiner.names().end()) {
      return stop(ExportFailure::kUnzip, missingMember(expected_member));
    }
    return Status::OK();
  }

  static std::string missingMember(const char* member) {
    return std::string("导出中没有成员 ") + member + "（其文件名可能已变更）";
  }

  // A list without a hash line never replaces one that has some.
  Status keepEarlierHashes(int64_t hash_lines) {
    if (hash_lines > 0) return Status::OK();
    if (int64_t earlier = existingHashLines(path_); earlier > 0) {
      return stop(ExportFailure::kContent, "没有哈希行，保留原有列表（" + std::to_string(earlier) + " 条）");
    }
    return Status::OK();
  }

  // Whether the file in place is the list stored_ describes: the file
  // itself, not what the state says of it, so that one damaged at its
  // recorded size is replaced.
  bool sameAsInPlace() const {
    if (stored_.sha256.empty()) return false;
    struct stat st;
    return stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) == stored_.size && fileDigest(path_) == stored_;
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

// Reads `file` from the directory of a "file:" mirror into `sink`, as a
// download would arrive, at most `max` bytes: its size, or why not.
dbfetch::Result<uint64_t> readMirrorFile(const std::string& mirror, const char* file, uint64_t max,
                                         BodySink& sink, ResponseInfo* info) {
  using R = dbfetch::Result<uint64_t>;
  dbfetch::Result<std::string> dir = FileURLPath(mirror);
  if (!dir.ok()) return R::Error(dir.error());
  uint64_t size = 0;
  Status read = ReadFileInPieces(dir.value() + "/" + file, max, [&](std::string_view piece) {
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

// How the exports are reached in a run: a mirror (never sent the key), the
// keyed paths, or the legacy ones; and the key, hidden in every line.
struct ExportAccess {
  ExportAccess(const ExportOrigins& origins, const std::string& given_key)
      : origins(origins),
        mirrored(!origins.mirror.empty()),
        local(isFileMirror(origins.mirror)),
        abuse_key(mirrored ? "" : given_key),
        keyed(!abuse_key.empty()),
        segment(escapePathSegment(abuse_key)) {
    if (keyed) headers["Auth-Key"] = abuse_key;
    // The key stands in the URL: it is shown as "***" wherever a line could
    // carry it, the longer spelling first.
    secrets = {segment, abuse_key};
    if (abuse_key.size() > segment.size()) std::swap(secrets[0], secrets[1]);
  }

  // `text` with the key hidden, escaped for a line.
  std::string shown(const std::string& text) const { return Printable(RedactSecrets(text, secrets)); }
  // The address of `file` on the mirror or under the keyed path; without a
  // key, of `legacy_path`.
  std::string url(const char* file, const char* legacy_path) const {
    return mirrored ? origins.mirror + "/" + file
           : keyed  ? origins.keyed + kKeyedExportPrefix + segment + "/" + file
                    : origins.legacy + legacy_path;
  }
  // Where a "file:" mirror keeps `file`; empty when the mirror names no
  // directory.
  std::string localPath(const char* file) const {
    dbfetch::Result<std::string> dir = FileURLPath(origins.mirror);
    return dir.ok() ? dir.value() + "/" + file : "";
  }

  const ExportOrigins& origins;
  const bool mirrored;
  const bool local;  // a "file:" mirror
  const std::string abuse_key;
  const bool keyed;
  const std::string segment;  // the key as a path segment
  Headers headers;            // the Auth-Key, when sent
  std::vector<std::string> secrets;
};

// One export in a run: what its steps share.
struct ExportJob {
  ExportJob(RunState& run, const ExportAccess& access, const ExportSource& e)
      : run(run),
        access(access),
        e(e),
        url(access.url(e.keyed_file, e.legacy_path)),
        shown_url(access.shown(RedactURL(url))),
        origin(access.local ? "" : URLOrigin(url)),
        metrics(run.metrics.sources[e.output]),
        known(knownSource(run, e.output, shown_url)) {}

  RunState& run;
  const ExportAccess& access;
  const ExportSource& e;
  const std::string url, shown_url;
  const std::string origin;  // empty for a "file:" mirror
  SourceMetrics& metrics;
  const SourceState* known;
};

// What came of an export's recent additions: it is done for this run
// (merged, unchanged, refused by its origin, failed to write, or
// interrupted), or the full export is to come instead.
enum class RecentOutcome { kDone, kFullInstead };

// The validators kept for a recent list, as a record that
// conditionalHeaders takes.
SourceState recentValidators(const RecentState& recent) {
  SourceState validators;
  validators.etag = recent.etag;
  validators.last_modified = recent.last_modified;
  return validators;
}

// The recent list that `download` took is merged into the list in place:
// the list is staged as the old one plus the new hashes (HashMerge), and
// renamed into place. On kFullInstead, *why says why.
RecentOutcome mergeRecent(ExportJob& j, const RecentDownload& download, const ResponseInfo& info,
                          std::string* why) {
  RunState& run = j.run;
  SourceState& record = run.state.sources[j.e.output];
  const std::string path = JoinPath(run.out, j.e.output);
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
    *why = j.access.shown(read.error());
    return RecentOutcome::kFullInstead;
  }
  const std::string appended = merge.Finish();
  const int64_t added = merge.added();
  const int64_t hash_lines = counter.Finish() + added;
  j.metrics.recent_merged = true;
  j.metrics.hash_lines = hash_lines;
  auto rememberRecent = [&] {
    const bool local = j.access.local;
    record.recent.etag = local || !sendableValidator(info.etag) ? "" : info.etag;
    record.recent.last_modified = local ? "" : keptLastModified(info.last_modified);
  };
  if (added == 0) {
    rememberRecent();
    sourceUnchanged(run, j.metrics, "  = 未变更\n");
    return RecentOutcome::kDone;
  }

  StoredFile stored{j.e.output, 0, ""};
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
    j.metrics.recent_merged = false;
    j.metrics.hash_lines = -1;
    run.report.Failure("  ! 写入失败: " + j.access.shown(written.error()) + "\n");
    return RecentOutcome::kDone;
  }
  run.report.Progress("  = 增量: 新增 " + std::to_string(added) + " 条哈希（最近 48 小时）\n");
  run.report.Progress("  + " + std::string(j.e.output) + " (" + std::to_string(hash_lines) + " 条哈希)\n");
  ++run.files_produced;
  run.changed.push_back(j.e.output);
  j.metrics.success = true;
  j.metrics.success_time = UnixNow();
  record.files = {stored};
  record.changed = static_cast<int64_t>(UnixNow());
  // The full export's validators no longer describe the list: the next
  // full download asks for it whole.
  record.etag.clear();
  record.last_modified.clear();
  rememberRecent();
  return RecentOutcome::kDone;
}

// Fetches the recent additions of `j`'s export from `recent_url` (for a
// "file:" mirror, its path), conditionally, and merges those its list lacks
// (mergeRecent). On kFullInstead, *why says why.
RecentOutcome updateFromRecent(ExportJob& j, const std::string& recent_url, std::string* why) {
  RunState& run = j.run;
  const ExportSource& e = j.e;
  SourceState& record = run.state.sources[e.output];
  const int64_t now = static_cast<int64_t>(UnixNow());
  RecentDownload download(e.hex_digits, j.access.secrets);
  ResponseInfo info;
  dbfetch::Result<uint64_t> fetched = dbfetch::Result<uint64_t>::Error("");
  const SourceState validators = recentValidators(record.recent);
  Stopwatch stopwatch;
  if (j.access.local) {
    if (!PathExists(recent_url)) {
      // A mirror directory without recent lists: as a 404 from a server.
      record.recent.unavailable_until = now + kRecentUnavailableFor;
      *why = std::string("镜像目录中没有 ") + e.recent_file;
      return RecentOutcome::kFullInstead;
    }
    fetched = readMirrorFile(j.access.origins.mirror, e.recent_file, kMaxRecentList, download, &info);
    j.metrics.download_seconds += stopwatch.Seconds();
  } else {
    Headers request = j.access.headers;
    for (const auto& [name, value] : conditionalHeaders(&validators)) request[name] = value;
    fetched = fetchTo(run.client, recent_url, &request, &info, download);
    j.metrics.download_seconds += stopwatch.Seconds();
    if (answeredNotModified(&validators, info)) {
      j.metrics.recent_merged = true;
      sourceUnchanged(run, j.metrics, "  = 未变更\n");
      return RecentOutcome::kDone;
    }
  }
  j.metrics.downloaded_bytes += static_cast<int64_t>(download.received());
  if (InterruptSignal() != 0) return RecentOutcome::kDone;  // said once, at the end of the run
  if (!fetched.ok()) {
    if (info.stopped_by_sink) {
      *why = download.refusal().empty() ? fetched.error() : download.refusal();
    } else if (refusedByOrigin(info)) {
      // The origin refused: nothing more is asked of it, and the list
      // stays as it is.
      run.report.Failure("  ! 下载失败: " + j.access.shown(fetched.error()) + "\n");
      originRefused(run, j.origin, info);
      return RecentOutcome::kDone;
    } else {
      *why = j.access.shown(fetched.error());
      if (info.status == kStatusNotFound || info.status == kStatusGone)
        record.recent.unavailable_until = now + kRecentUnavailableFor;
    }
    return RecentOutcome::kFullInstead;
  }
  if (!download.Finish()) {
    *why = download.refusal();
    return RecentOutcome::kFullInstead;
  }
  return mergeRecent(j, download, info, why);
}

// Between full downloads, an export known from the state is brought up to
// date from its recent additions instead: announced, and tried unless its
// origin is cooling down. Whether that settled the export for this run;
// when the recent additions failed in any way, the fallback is said and
// the full export is to come.
bool fromRecent(ExportJob& j) {
  RunState& run = j.run;
  if (j.known == nullptr ||
      !recentDue(run.state.sources[j.e.output].recent, static_cast<int64_t>(UnixNow()))) {
    return false;
  }
  const std::string recent_url = j.access.url(j.e.recent_file, j.e.recent_legacy_path);
  run.report.Progress("下载 " + j.access.shown(RedactURL(recent_url)) + " ...\n");
  if (coolingDown(run, j.origin)) return true;
  std::string why;
  try {
    if (updateFromRecent(j, j.access.local ? j.access.localPath(j.e.recent_file) : recent_url, &why) ==
        RecentOutcome::kDone) {
      return true;
    }
  } catch (const std::exception&) {  // bad_alloc from a library: the full export may still do
    why = "out of memory";
  }
  wholeInstead(run, Increment::kRecentAdditions, j.access.shown(why));
  return false;
}

// A full export that could not be had: handed back to be tried again when
// it may pass and `may_retry`; otherwise reported, and a mirror's request
// to wait remembered.
Retry fullExportFailed(ExportJob& j, const ResponseInfo& info, const std::string& error, bool may_retry) {
  RunState& run = j.run;
  Retry retry;
  if (!j.access.local && may_retry && worthRetrying(info, &retry.asked)) {
    retry.again = true;
    retry.error = j.access.shown(error);
    return retry;
  }
  if (InterruptSignal() != 0) return {};  // said once, at the end of the run
  run.report.Failure("  ! 下载失败: " + j.access.shown(error) +
                     (j.access.mirrored ? "" : "（可能需 -abuse-key）") + "\n");
  originRefused(run, j.origin, info);
  if (j.access.keyed && info.status == kStatusNotFound) {
    run.report.Failure(std::string("  ! 导出服务上没有 ") + j.e.keyed_file + "：它的文件名可能已变更\n");
  }
  return {};
}

// A full export stored, or found the same as the list in place: said,
// counted, and (with -if-changed) recorded with what its server said of it.
void fullExportStored(ExportJob& j, const ExportDownload& download, const ResponseInfo& info,
                      int64_t hash_lines, bool unchanged) {
  RunState& run = j.run;
  j.metrics.hash_lines = hash_lines;
  StoredFile stored = download.stored();
  stored.name = j.e.output;
  if (unchanged) {
    // The same list under new validators: the next run asks with those.
    SourceState& record = rememberSource(run, j.e.output, j.shown_url, info);
    record.files = {stored};
    record.recent.full_time = static_cast<int64_t>(UnixNow());
    sourceUnchanged(run, j.metrics, "  = 未变更\n");
    return;
  }
  run.report.Progress("  + " + std::string(j.e.output) + " (" + std::to_string(hash_lines) + " 条哈希)\n");
  ++run.files_produced;
  run.changed.push_back(j.e.output);
  j.metrics.success = true;
  j.metrics.success_time = UnixNow();
  if (!run.if_changed) return;
  // A recent list found missing stays so; the recent list's validators go
  // with the list they were merged into.
  const int64_t unavailable_until = run.state.sources[j.e.output].recent.unavailable_until;
  run.state.sources.erase(j.e.output);
  SourceState& record = rememberSource(run, j.e.output, j.shown_url, info);
  record.changed = static_cast<int64_t>(UnixNow());
  record.recent.full_time = record.changed;
  record.recent.unavailable_until = unavailable_until;
  record.files = {stored};
}

// One try at a full export: fetched or read, judged and unpacked as it
// comes, and stored once whole. With `may_retry`, a failure that may pass
// is not reported but handed back.
Retry fullExportAttempt(ExportJob& j, bool may_retry) {
  RunState& run = j.run;
  const ExportSource& e = j.e;
  Stopwatch stopwatch;
  ResponseInfo info;
  ExportDownload download(run.out, JoinPath(run.out, e.output), run.max_export, e.hex_digits,
                          j.access.secrets);
  if (run.if_changed) download.DigestList();
  dbfetch::Result<uint64_t> fetched =
      j.access.local ? readMirrorFile(j.access.origins.mirror, e.keyed_file, run.max_body, download, &info)
                     : fetchSource(run, j.url, j.access.headers, j.known, &info, download);
  j.metrics.download_seconds += stopwatch.Seconds();
  j.metrics.downloaded_bytes += static_cast<int64_t>(download.received());
  // A 304 is taken only as the answer to a question asked: the list in
  // place is the full export as it stands.
  if (!j.access.local && answeredNotModified(j.known, info)) {
    run.state.sources[e.output].recent.full_time = static_cast<int64_t>(UnixNow());
    sourceUnchanged(run, j.metrics, "  = 未变更\n");
    return {};
  }
  if (!fetched.ok() && !info.stopped_by_sink) return fullExportFailed(j, info, fetched.error(), may_retry);
  if (InterruptSignal() != 0) return {};
  std::string why;
  ExportFailure failure = download.failure();
  int64_t hash_lines = 0;
  if (fetched.ok()) {
    failure = download.Finish(j.access.keyed || j.access.mirrored ? e.member : nullptr, &why, &hash_lines,
                              j.known != nullptr);
  } else {
    why = fetched.error();
  }
  // Cut short by an interrupt: said once, at the end of the run.
  if (failure != ExportFailure::kNone && failure != ExportFailure::kUnchanged && InterruptSignal() != 0)
    return {};
  switch (failure) {
    case ExportFailure::kContent:
      run.report.Failure("  ! 内容无效: " + j.access.shown(why) + "\n");
      break;
    case ExportFailure::kUnzip:
      run.report.Failure("  ! 解压失败: " + j.access.shown(why) + "\n");
      break;
    case ExportFailure::kWrite:
      run.report.Failure("  ! 写入失败: " + j.access.shown(why) + "\n");
      break;
    case ExportFailure::kUnchanged:
    case ExportFailure::kNone:
      fullExportStored(j, download, info, hash_lines, failure == ExportFailure::kUnchanged);
      break;
  }
  return {};
}

// One export: its recent additions when they are due, otherwise (or when
// they fail) the full export, tried again while it fails in a way that may
// pass and -retries allows; with -if-changed not at all while its origin
// asked to wait.
void runExport(RunState& run, const ExportAccess& access, const ExportSource& e) {
  ExportJob j(run, access, e);
  if (fromRecent(j)) return;
  run.report.Progress("下载 " + j.shown_url + " ...\n");
  if (coolingDown(run, j.origin)) return;
  try {
    retryWhileWorth(run, [&](bool may_retry) { return fullExportAttempt(j, may_retry); });
  } catch (const std::exception&) {  // bad_alloc from a library: this export is lost, the run goes on
    run.report.Failure("  ! 下载失败: out of memory\n");
  }
}

}  // namespace

void RunHashExportStage(RunState& run, const ExportOrigins& origins, const std::string& given_key) {
  const ExportAccess access(origins, given_key);
  ExchangeLog::Hidden hidden(run.exchanges, access.secrets);
  for (const ExportSource& e : kExportSources) {
    if (InterruptSignal() != 0) return;
    runExport(run, access, e);
  }
}

}  // namespace vedevo
