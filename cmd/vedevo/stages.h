// The two fetch stages of a run: the ClamAV databases from a mirror, and the
// MalwareBazaar full hash exports. Each download that fails loses only its
// own output; the stage reports it and goes on.
#ifndef VEDEVO_CMD_VEDEVO_STAGES_H_
#define VEDEVO_CMD_VEDEVO_STAGES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/vedevo/exchange_log.h"
#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/metrics.h"
#include "cmd/vedevo/report.h"
#include "cmd/vedevo/services.h"
#include "cmd/vedevo/state.h"
#include "internal/dbfetch/cdiff.h"
#include "internal/dbfetch/cvd_sign.h"
#include "internal/dbfetch/cvd_verify.h"

namespace vedevo {

// How a run goes, the same for both stages: copied whole into the export
// stage's own RunState when the two run at the same time.
struct RunSettings {
  // Check each container's MD5 and ClamAV's signature before unpacking it.
  bool verify = false;
  // A container read from a local mirror directory of this size or more
  // fails, as a downloaded body does.
  uint64_t max_body = dbfetch::kMaxResponseBody;
  // An export whose members unpack to more than this in total fails, the
  // member unpacked as the zip arrives included.
  uint64_t max_export = dbfetch::kMaxUnpackedTotal;
  // The root that detached signatures (.sign) must chain to: ClamAV's, or a
  // test's.
  std::string signature_root = dbfetch::ClamAVRootCertificate();
  // The key that DSIG lines of .info entries must be signed with: ClamAV's,
  // or a test's.
  dbfetch::InfoKey info_key = dbfetch::ClamAVInfoKey();
  // The key that the legacy signatures of incremental patches (.cdiff) must
  // be signed with: ClamAV's, or a test's.
  dbfetch::InfoKey cdiff_key = dbfetch::ClamAVCdiffKey();
  // With -if-changed: the state file is read and written (RunState::state).
  bool if_changed = false;
  // With -if-changed and -on-change: the names not yet handed on to the
  // command are kept in the state (State::pending) until it takes them.
  bool keep_pending = false;
  // With -retries: how many more times a download that failed in a way that
  // may pass is tried.
  int64_t retries = 0;
};

// What a stage works with for the length of a run: one for both stages
// run one after the other, or one each (a client, a reporter and a copy of
// the state of its own) when they run at the same time.
struct RunState : RunSettings {
  RunState(Client& client, std::string out, Reporter& report)
      : client(client), out(std::move(out)), report(report) {}

  Client& client;
  std::string out;  // the output directory, as the option holds it
  Reporter& report;
  // With -v: the log the clients tell of each exchange, in which the
  // stages hide their secrets.
  ExchangeLog* exchanges = nullptr;
  int64_t files_produced = 0;
  // The base name of every file of the output directory this run wrote,
  // renamed into place or removed, in that order: whatever commits,
  // renames or removes a file there appends its name once that is done
  // (the run's own records, such as the state file, aside). -on-change
  // runs only when it holds any.
  std::vector<std::string> changed;
  // What each source did, for the metrics file.
  RunMetrics metrics;
  // With verify: the last version accepted per database ("daily", "main"),
  // as kVerifiedFileName in the output directory records it.
  std::map<std::string, int64_t> verified_versions;
  // With verify: the record exists but could not be read whole and exactly;
  // every container is then refused, and the record is left as it is.
  bool verified_record_broken = false;
  // A second client, for the detached signatures fetched on a thread of
  // their own while a container is still arriving on the first; made when
  // first needed, used by one such thread at a time.
  std::unique_ptr<Client> side_client;
  // With -if-changed: what the directory's state file recorded, updated as
  // sources are fetched, and how many sources were found unchanged (each
  // counts as current, as a file produced does).
  State state;
  int64_t unchanged = 0;
};

// The file in the output directory that remembers, under -verify only, the
// last version accepted of each database, so that an older one is refused.
// One line per database, "NAME VERSION" (lower-case letters and digits, a
// space, decimal digits), each ending in a line feed; at most
// kMaxVerifiedFile bytes.
inline constexpr char kVerifiedFileName[] = ".vedevo-verified";
inline constexpr uint64_t kMaxVerifiedFile = 64 * 1024;

// Downloads daily.cvd and main.cvd from `mirror` + "/" + name, and writes the
// signature files found in each into the output directory. A container
// missing a file its .info lists, or holding it at another size, is refused
// whole. With run.verify, so is a container whose MD5 or signature does not
// hold, or whose .info does not hold under run.info_key (its DSIG line, the
// SHA-256 of every file it lists, every kept file listed); a .cld, whose
// header covers nothing, is authenticated by its .info alone.
//
// A "file:" mirror names a directory on this host, such as the one ClamAV's
// own updater keeps: NAME.cvd is read from it, or NAME.cld when there is no
// NAME.cvd. A refusal by the official CDN (403) and a rate limit (429) get a
// line that says what to do. With run.verify, a detached signature
// NAME-VERSION.cvd.sign beside the container is checked when it is there
// (VERSION from the header, looked for on another thread once the header is
// in, so the container never waits for it); otherwise the legacy MD5 and
// signature in the header. A container not taken leaves no connection of
// run.client open for the next.
void RunClamAVStage(RunState& run, const std::string& mirror);

// Where the exports are fetched from: the services' fixed origins, or a test
// server's; or a mirror of the exports.
struct ExportOrigins {
  std::string legacy = kMalwareBazaarOrigin;      // the paths without a key
  std::string keyed = kMalwareBazaarKeyedOrigin;  // the paths with the key
  // When set, the base address of a mirror (-mb-mirror) that serves the
  // keyed exports' archives under their file names, such as
  // MIRROR/md5_full.txt.zip: http, https, or a "file:" directory of this
  // host. It takes the place of both origins and is never sent the key.
  std::string mirror;
};

// Downloads the full MD5 and SHA-256 exports and writes malwarebazaar.md5 and
// malwarebazaar.hsb. From a mirror when `origins` names one, without the key;
// otherwise, with an `abuse_key`, from the keyed paths, the key both in the
// path and in an Auth-Key header, and shown as "***" in every line; without
// one, from the legacy paths. Only a hash list replaces a hash list: a text
// (the plain body, or each member of a zip) that is an HTML or XML page, a
// JSON answer, binary or UTF-16 is refused, and so is a list without a hash
// line where the earlier one has some; the earlier file then stays.
void RunHashExportStage(RunState& run, const ExportOrigins& origins, const std::string& abuse_key);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_STAGES_H_
