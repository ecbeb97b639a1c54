// What vedevo knows about the services it downloads from: their addresses,
// paths, file names and the answers that mean something particular. These
// come from the services' public documentation and from how they answer, and
// they change; each is written here once, so that a change is one edit, and
// every answer outside what is written here fails its download with a line
// that says so.
#ifndef VEDEVO_CMD_VEDEVO_SERVICES_H_
#define VEDEVO_CMD_VEDEVO_SERVICES_H_

#include <cstdint>

namespace vedevo {

// ---- ClamAV's database service ----

// The official database service (a CDN), the default mirror.
inline constexpr char kClamAVMirror[] = "https://database.clamav.net";
// Its host, which answers 403 to every User-Agent but ClamAV's own updaters
// (by design, ClamAV issue #1287), and 429 when whole containers are fetched
// too often.
inline constexpr char kClamAVCDNHost[] = "database.clamav.net";
inline constexpr long kStatusNotFound = 404;
inline constexpr long kStatusForbidden = 403;
inline constexpr long kStatusTooManyRequests = 429;

// How long a mirror's refusal keeps a run with -if-changed from asking it
// again (freshclam's policy): a 429 until its Retry-After, at most a week,
// or 4 hours without one; the CDN's 403, a day.
inline constexpr int64_t kCooldownWithoutRetryAfter = 4 * 3600;
inline constexpr int64_t kMaxCooldown = 7 * 24 * 3600;
inline constexpr int64_t kCooldownAfterCDNRefusal = 24 * 3600;
// A 429 is tried again (with -retries) only when it asks for no longer.
inline constexpr int64_t kMaxRetryAfterToRetry = 60;
inline constexpr long kStatusNotModified = 304;

// The databases fetched, in order, by base name: a mirror serves NAME.cvd;
// a directory kept by ClamAV's own updater holds NAME.cvd or NAME.cld.
inline constexpr const char* kClamAVDatabases[] = {"daily", "main"};

// Incremental patches (freshclam's scheme). With -if-changed, a container
// is first asked for by its header alone (a Range request, answered 206 by
// mirrors that serve ranges, 200 with the whole container by those that do
// not); a mirror serves NAME-VERSION.cdiff beside NAME.cvd for each of its
// recent versions (cvdupdate keeps 30, the official service 90 days), each
// with NAME-VERSION.cdiff.sign, judged as a .cvd.sign. A container more
// versions ahead than kMaxPatchesPerUpdate comes whole.
inline constexpr long kStatusPartialContent = 206;
inline constexpr char kContainerHeaderRange[] = "bytes=0-511";
inline constexpr int64_t kMaxPatchesPerUpdate = 30;

// ---- MalwareBazaar's export service (abuse.ch) ----

// The legacy origin and paths of the full exports, fetched when no Auth-Key
// is given. Since autumn 2026 they answer 410 Gone whatever is sent; the
// failure line then tells the operator that a key is needed.
inline constexpr char kMalwareBazaarOrigin[] = "https://bazaar.abuse.ch";

// The keyed exports: ORIGIN + PREFIX + the Auth-Key as one path segment +
// "/" + the export's file name. Each is a zip archive of one member.
inline constexpr char kMalwareBazaarKeyedOrigin[] = "https://mb-api.abuse.ch";
inline constexpr char kKeyedExportPrefix[] = "/v2/files/exports/";

struct ExportSource {
  const char* legacy_path;  // under kMalwareBazaarOrigin, without a key
  const char* keyed_file;   // the file under the keyed path
  const char* member;       // the one member of keyed_file's zip archive
  const char* output;       // the file written into the output directory
};

inline constexpr ExportSource kExportSources[] = {
    {"/export/txt/md5/full/", "md5_full.txt.zip", "full_md5.txt", "malwarebazaar.md5"},
    {"/export/txt/sha256/full/", "sha256_full.txt.zip", "full_sha256.txt", "malwarebazaar.hsb"},
};

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_SERVICES_H_
