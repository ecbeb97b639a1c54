// A ClamAV container on its way into the output directory: its kept files
// staged as they arrive (StagedContainer) and committed together as one
// version, and the download that feeds them (ContainerDownload), which
// unpacks, digests and, with -verify, checks the container as its bytes
// come, its detached signature looked for on a thread of its own.
#ifndef VEDEVO_CMD_VEDEVO_CONTAINER_DOWNLOAD_H_
#define VEDEVO_CMD_VEDEVO_CONTAINER_DOWNLOAD_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/files.h"
#include "cmd/vedevo/stages.h"
#include "internal/dbfetch/cvd.h"
#include "internal/dbfetch/cvd_sign.h"
#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/info.h"
#include "internal/dbfetch/stream.h"

namespace vedevo {

// The kept files of one container, each written as it arrives into a staged
// file beside its target, and closed under a hidden name once complete, so
// that thousands of files hold one descriptor. None is visible until
// Commit, after the container is whole; then all of them are, together.
// A container is one version: when any of its files cannot be written,
// none of them is committed, and the files already in place stay.
class StagedContainer : public dbfetch::FileSink {
 public:
  explicit StagedContainer(std::string out) : out_(std::move(out)) {}

  dbfetch::Status Begin(std::string_view name) override;
  dbfetch::Status Write(std::string_view data) override;
  dbfetch::Status End() override;

  // A file staged elsewhere (a patched one), committed with the others;
  // a hidden one (the container's .info) is neither said nor counted.
  void AddStaged(const std::string& name, std::unique_ptr<StagedFile> file, bool hidden = false);
  // A hidden file of `content`, committed with the others; a failure to
  // write it fails the container.
  void StageHidden(const std::string& name, std::string_view content);
  // A file the commit removes; said unless hidden.
  void RemoveOnCommit(const std::string& name, bool hidden = false);

  // The files put in place by Commit, as written (their digests left out).
  const std::vector<StoredFile>& stored() const { return stored_; }

  // Renames every file into place, in name order, then the hidden ones,
  // then removes the files to remove, reporting each ("  + NAME (N KB)",
  // "  - NAME"); or, when any cannot be written or put in place, reports
  // those and commits none.
  void Commit(RunState& run, SourceMetrics& metrics);

 private:
  struct Entry {
    std::unique_ptr<StagedFile> file;
    uint64_t size = 0;
  };
  void fail(Entry& entry, std::string error);
  void writeFailed(RunState& run, const std::string& name, const std::string& why) const;
  // Each kept name the export stage owns, said once.
  void warnForeign(RunState& run);
  static bool exportOutput(std::string_view name);

  std::string out_;
  std::map<std::string, Entry> files_;  // name order, as reported
  std::set<std::string> foreign_;       // kept names the export stage owns
  Entry dropped_;                       // what such an entry is written to
  std::vector<StoredFile> stored_;
  std::map<std::string, std::unique_ptr<StagedFile>> hidden_;
  std::vector<std::pair<std::string, bool>> removed_;  // name, hidden
  Entry* current_ = nullptr;
  std::string current_name_;
  // The files that could not be written, and why: after the first, nothing
  // more is written.
  std::vector<std::pair<std::string, std::string>> failures_;
};

// A .sign file is a few lines of base 64.
inline constexpr uint64_t kMaxSignFile = 1024 * 1024;

// Where a container's detached signature stands, if anywhere.
struct SignLookup {
  enum Kind { kNotServed, kServed, kFailed } kind = kNotServed;
  std::string text;   // kServed: the .sign file
  std::string error;  // kFailed: why it could not be read
  // kFailed: the answer by which its mirror refused it (refusedByOrigin);
  // a status of 0 when it did not.
  ResponseInfo refusal;
};
using SignFinder = std::function<SignLookup(std::string_view header)>;

class SignLookupThread;

// One container on its way from the network or a local file: its MD5
// taken (with -verify) and its kept files unpacked as the bytes arrive.
// Damage stops it at once; with -verify the rest is still read for its MD5,
// so that a container altered on the way is reported as such. When its
// header is in, a detached signature is looked for on another thread;
// every byte passes through the digests a signature may name from the
// first on, and through those it names once it is there. The bytes never
// wait for it; the verdict, at the end, does. A header answer (a 206 to the
// range of the header) is gathered as a header and nothing more: none of it
// is unpacked or checked, and no signature is looked for.
class ContainerDownload : public BodySink {
 public:
  // With `verify`, a .cvd's MD5 and signature are checked (the header of a
  // .cld covers nothing), and any container's .info under `info_key`. The
  // SHA-256 of every file is taken, once, with `verify` or `digest`.
  ContainerDownload(dbfetch::ContainerKind kind, bool verify, bool digest, StagedContainer& files,
                    SignFinder find_sign, const std::string& root, const dbfetch::InfoKey& info_key);
  ~ContainerDownload() override;

  // The database's name ("daily"), which a .cld without its .info is said
  // to lack.
  void NameDatabase(const std::string& database) { stream_.NameDatabase(database); }

  // Told the header as soon as it is in, before anything else is done
  // with it; true stops the container there (its files are current).
  void SetHeaderGate(std::function<bool(std::string_view header)> gate) { gate_ = std::move(gate); }
  // Whether the gate stopped the container after its header.
  bool stopped_at_header() const { return stopped_at_header_; }

  // The answer is a range: the header, and no more (see above).
  void StartedRange(uint64_t length) override;
  dbfetch::Status Write(std::string_view data) override;
  // Whether the answer was a range: then only header() means anything, and
  // Finish is not called.
  bool header_answer() const { return header_answer_; }

  enum class Outcome { kUnpacked, kUnverified, kDamaged };
  // After the last byte: how the container went, and why if it failed.
  // Waits for the detached signature's lookup if it is still out.
  Outcome Finish(std::string* why);

  // Why verification stopped the transfer; empty when it did not.
  const std::string& verify_failure() const { return verify_failure_; }
  // The answer by which the mirror refused the detached signature, which
  // refused the container; null when it did not.
  const ResponseInfo* sign_refusal() const { return sign_refusal_.status != 0 ? &sign_refusal_ : nullptr; }
  // Whether a detached signature was checked, rather than the legacy one.
  bool signed_detached() const { return detached_; }
  std::string_view header() const { return header_answer_ ? std::string_view(head_) : stream_.header(); }
  const std::string& info_line() const { return stream_.info_line(); }
  // The container's .info as written; empty when it has none.
  const std::string& info_text() const { return stream_.info_text(); }
  // The container's .info, when its DSIG and digests held (with verify).
  const dbfetch::DatabaseInfo* verified_info() const { return info_verified_ ? stream_.info() : nullptr; }
  // Every regular file of the container, by name: size and, when taken,
  // SHA-256.
  const dbfetch::TarFilesSeen& files_seen() const { return stream_.files_seen(); }
  uint64_t bytes() const { return bytes_; }

 private:
  // Gathers the header for the gate and the signature's lookup; true when
  // the gate stops the container there.
  bool gatherHeader(std::string_view data);
  dbfetch::Status feedChecks(std::string_view data);
  dbfetch::Status unpack(std::string_view data);
  // The lookup's answer (waiting for it): the signatures served, the legacy
  // check where there are none, or a refusal.
  dbfetch::Status takeLookup();
  dbfetch::Status refuse(const std::string& why);
  // The steps of Finish: the container's signature, its tar, its .info.
  dbfetch::Status finishSignature();
  dbfetch::Status finishUnpack();
  dbfetch::Status checkInfo();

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
  ResponseInfo sign_refusal_;
  std::string unpack_error_;
  uint64_t bytes_ = 0;
  std::function<bool(std::string_view)> gate_;
  bool stopped_at_header_ = false;
  bool header_answer_ = false;
};

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_CONTAINER_DOWNLOAD_H_
