// What vedevo knows about the services it downloads from: their addresses,
// paths, file names and the answers that mean something particular. These
// come from the services' public documentation and from how they answer, and
// they change; each is written here once, so that a change is one edit, and
// every answer outside what is written here fails its download with a line
// that says so.
#ifndef VEDEVO_CMD_VEDEVO_SERVICES_H_
#define VEDEVO_CMD_VEDEVO_SERVICES_H_

#include <cstddef>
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
inline constexpr long kStatusGone = 410;
inline constexpr long kStatusForbidden = 403;
inline constexpr long kStatusTooManyRequests = 429;

// How long a mirror's refusal keeps a run with -if-changed from asking it
// again (freshclam's policy): a 429 until its Retry-After, at most a week,
// or 4 hours without one (a Retry-After of 0 or of a date past counting as
// none); the CDN's 403, a day.
inline constexpr int64_t kCooldownWithoutRetryAfter = 4 * 3600;
inline constexpr int64_t kMaxCooldown = 7 * 24 * 3600;
inline constexpr int64_t kCooldownAfterCDNRefusal = 24 * 3600;
// A 429 is tried again (with -retries) only when it asks for no longer;
// the wait is the longer of the back-off and what it asks.
inline constexpr int64_t kMaxRetryAfterToRetry = 60;
inline constexpr long kStatusNotModified = 304;
// What servers answer a request whose header they cannot take (nginx 400,
// others 431): a validator they once sent may be the cause.
inline constexpr long kStatusBadRequest = 400;
inline constexpr long kStatusHeaderTooLarge = 431;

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

// Each full export has a list of its recent additions (the hashes of the
// last 48 hours) beside it, as plain text in the same line format: under the
// keyed path as recent_file, under the legacy origin at
// recent_legacy_path, and under a mirror as recent_file.
struct ExportSource {
  const char* legacy_path;         // under kMalwareBazaarOrigin, without a key
  const char* keyed_file;          // the file under the keyed path
  const char* member;              // the one member of keyed_file's zip archive
  const char* output;              // the file written into the output directory
  const char* recent_legacy_path;  // the recent additions, without a key
  const char* recent_file;         // the recent additions, under the keyed path or a mirror
  size_t hex_digits;               // of each hash of the list
};

inline constexpr ExportSource kExportSources[] = {
    {"/export/txt/md5/full/", "md5_full.txt.zip", "full_md5.txt", "malwarebazaar.md5",
     "/export/txt/md5/recent/", "md5_recent.txt", 32},
    {"/export/txt/sha256/full/", "sha256_full.txt.zip", "full_sha256.txt", "malwarebazaar.hsb",
     "/export/txt/sha256/recent/", "sha256_recent.txt", 64},
};

// With -if-changed, an export is brought up to date from its recent list
// while its last full download is younger than this; then the full export
// comes again, so that hashes the service withdrew leave within a day.
inline constexpr int64_t kFullExportMaxAge = 24 * 3600;
// A recent list answered 404 or 410 is not asked again for this long: a
// mirror without recent lists costs one warning a day.
inline constexpr int64_t kRecentUnavailableFor = 24 * 3600;
// A recent list is held whole while it is merged: some hundreds of KiB
// today; one of this size or more fails, and the full export comes instead.
inline constexpr uint64_t kMaxRecentList = 4u << 20;

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_SERVICES_H_
