// A container brought from version V to version R by ClamAV's incremental
// patches (NAME-VERSION.cdiff), as ClamAV's own updater does, for a few KiB
// instead of the whole container: the patches fetched from the container's
// mirror and, with -verify, authenticated; applied as streams to the kept
// files of the output directory and to the container's .info, which the
// directory keeps under a hidden name; and the result proved against the
// patched .info before anything of it is committed, together, through the
// commit journal.
#ifndef VEDEVO_CMD_VEDEVO_CLAMAV_PATCH_H_
#define VEDEVO_CMD_VEDEVO_CLAMAV_PATCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/metrics.h"
#include "cmd/vedevo/stages.h"
#include "cmd/vedevo/state.h"
#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/result.h"

namespace vedevo {

// The hidden name under which the output directory keeps `database`'s .info
// (".daily.info"): the server loads no such file, and a commit journal may
// name it.
std::string KeptInfoName(const std::string& database);

// An update by patches: from what the state records to the mirror's version.
struct PatchSpan {
  std::string mirror;                  // http or https
  std::string database;                // "daily"
  std::string label;                   // its source, "daily.cvd"
  const SourceState* known = nullptr;  // version V, its files intact
  std::string header;                  // the 512-byte header of version R, as served
  int64_t to = -1;                     // R
};

// Whether `span` may be patched: R − V from 1 to kMaxPatchesPerUpdate, no
// failed update recorded for the same (V, R), and the hidden .info there, of
// version V, listing each file recorded at the size and SHA-256 recorded.
bool Patchable(const RunState& run, const PatchSpan& span);

class ContainerPatch {
 public:
  ContainerPatch(RunState& run, PatchSpan span);
  ~ContainerPatch();
  ContainerPatch(const ContainerPatch&) = delete;
  ContainerPatch& operator=(const ContainerPatch&) = delete;

  // Fetches NAME-(V+1).cdiff ... NAME-R.cdiff (with -verify each with its
  // .cdiff.sign, or its legacy signature under run.cdiff_key when the mirror
  // has none), applies them in order to staged copies of the files they
  // edit, and proves the result: the patched .info names version R and
  // repeats the header served, lists every kept file of the result at its
  // size and SHA-256, and (with -verify) its DSIG holds when it has one.
  // The fetches together have the time of one download (the client's
  // timeout). Fails with the reason; nothing in the directory has changed
  // then.
  dbfetch::Status Prepare();

  // After Prepare: the bytes of body it fetched, the patches among them,
  // and version R's build time as written (and in Unix seconds).
  uint64_t downloaded() const { return downloaded_; }
  int64_t patches() const { return patches_; }
  const std::string& build_time() const { return build_time_; }
  int64_t build_unix() const { return build_unix_; }

  // After Prepare: commits the files the patches changed, created and
  // removed, and the hidden .info, as one version, saying "  + NAME (N KB)"
  // for each kept file written and "  - NAME" for each removed; false
  // (reported) when they could not be, the directory then as it was.
  bool Commit(SourceMetrics& metrics);

  // Version R's kept files, as its .info lists them.
  const std::vector<StoredFile>& files() const { return files_; }

  // After Prepare failed: the answer by which the mirror refused a patch or
  // its .sign (refusedByOrigin: a 429, or the CDN's 403); null when it did
  // not. Nothing more is then to be asked of it.
  const ResponseInfo* refusal() const { return refusal_.status != 0 ? &refusal_ : nullptr; }

 private:
  class Files;
  dbfetch::Status fetchPatch(int64_t version, std::string* text, std::string* sign);
  dbfetch::Status apply(int64_t version, const std::string& text, const std::string& sign);
  dbfetch::Status prove();

  RunState& run_;
  PatchSpan span_;
  std::unique_ptr<Files> staged_;
  uint64_t downloaded_ = 0;
  int64_t patches_ = 0;
  std::string build_time_;
  int64_t build_unix_ = -1;
  std::vector<StoredFile> files_;
  ResponseInfo refusal_;
};

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_CLAMAV_PATCH_H_
