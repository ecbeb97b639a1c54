// The speed and memory benchmark: generates deterministic data of realistic
// size and shape, serves it with nginx over loopback, unthrottled and on a
// rate-limited link, and times vedevo against the bare transfer of the same
// files (curl to /dev/null), an operator's hand pipeline and the parts of the
// machine's floor (transfer, the fastest inflater, writing the same bytes),
// reporting medians with min-max of wall time, CPU time and peak RSS. A whole
// run on two links (the containers from one server, the exports from another
// through -mb-mirror, each limited to RATE) is set against the longer of the
// two bare transfers and against their sum.
//
//   vedevo_bench generate DIR SCALE        data for SCALE x real size
//   vedevo_bench daily DIR RELEASE         DIR/daily-RELEASE.cvd: a later daily
//                                          (version RELEASE) for DIR's data
//   vedevo_bench cdiff DIR VERSION         DIR/daily-(VERSION+1).cvd and the patch
//                                          to it, DIR/daily-(VERSION+1).cdiff
//   vedevo_bench exports DIR HOUR MIRROR TRUTH
//                                          MalwareBazaar's full exports and
//                                          recent lists of hour HOUR of a day
//                                          into MIRROR, their hashes sorted
//                                          into TRUTH
//   vedevo_bench write SRC DST [!]PREFIX   write SRC's files as vedevo does
//   vedevo_bench run DIR ROUNDS BIN_DIR [RATE]
//                                          measure (DIR from generate), over
//                                          loopback and a link limited to RATE
//                                          (nginx's limit_rate, default 50m)
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/vedevo/files.h"
#include "internal/dbfetch/cvd_verify.h"
#include "testing/fixtures.h"
#include "testing/real_servers.h"
#include "testing/test_server.h"

using namespace vedevo::testing;

namespace {

// ---- data ----

struct Random {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

void appendHex(std::string& out, Random& r, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < digits; i += 16) {
    uint64_t v = r.next();
    for (int k = 0; k < 16 && i + k < digits; ++k, v >>= 4) out += kHex[v & 15];
  }
}

const char* kFamilies[] = {"Win.Trojan.Agent",  "Win.Malware.Generic", "Doc.Dropper.Emotet",
                           "Unix.Trojan.Mirai", "Andr.Malware.Joker",  "Js.Phishing.Kit"};

// One signature line in the shape of `kind`, the `n`th of its file.
std::string signatureLine(const std::string& kind, Random& r, long n) {
  std::string out;
  std::string name = kFamilies[r.next() % 6];
  name.append("-").append(std::to_string(9000000 + n)).append("-0");
  std::string size = std::to_string(r.next() % 5000000);
  if (kind == "hdb" || kind == "hdu" || kind == "hsb" || kind == "hsu") {
    appendHex(out, r, kind[1] == 'd' ? 32 : 64);
    out.append(":").append(size).append(":").append(name).append("\n");
  } else if (kind == "mdb") {
    out.append(std::to_string(r.next() % 900000)).append(":");
    appendHex(out, r, 32);
    out.append(":").append(name).append("\n");
  } else if (kind == "ndb") {
    out.append(name).append(":").append(std::to_string(r.next() % 8)).append(":*:");
    appendHex(out, r, 40 + static_cast<int>(r.next() % 80));
    out.append("\n");
  } else {  // ldb: logical signatures, not kept
    out.append(name).append(";Engine:81-255,Target:1;0&1;");
    appendHex(out, r, 48);
    out.append(";");
    appendHex(out, r, 32);
    out.append("\n");
  }
  return out;
}

// A signature file of about `bytes` in the shape of `kind`.
std::string signatures(const std::string& kind, size_t bytes, uint64_t seed) {
  Random r{seed * 0x9E3779B97F4A7C15ull + 1};
  std::string out;
  out.reserve(bytes + 256);
  for (long n = 0; out.size() < bytes; ++n) out += signatureLine(kind, r, n);
  return out;
}

std::string gzip9(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  size_t in_left = data.size(), out_left = out.size();
  int rc;
  do {
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out_left, 1u << 30));
    size_t before_in = zs.avail_in, before_out = zs.avail_out;
    rc = deflate(&zs, zs.avail_in == in_left ? Z_FINISH : Z_NO_FLUSH);
    in_left -= before_in - zs.avail_in;
    out_left -= before_out - zs.avail_out;
  } while (rc != Z_STREAM_END);
  out.resize(out.size() - out_left);
  deflateEnd(&zs);
  return out;
}

// The files of a container of release RELEASE: COPYING, DB.info (filled in
// by cvdOf) and the database files, `parts` giving each one's size in MB at
// scale 1.
std::vector<TarEntry> containerFiles(const std::string& db,
                                     const std::vector<std::pair<std::string, double>>& parts, double scale,
                                     uint64_t release = 1) {
  std::vector<TarEntry> entries = {{"COPYING", "GPL-2.0 (benchmark data, not real signatures)\n"},
                                   {db + ".info", ""}};
  uint64_t seed = (db == "main" ? 100 : 200) + 1000 * (release - 1);
  for (const auto& [ext, megabytes] : parts) {
    entries.push_back(
        {db + "." + ext, signatures(ext, static_cast<size_t>(megabytes * scale * 1e6), seed++)});
  }
  return entries;
}

std::string hashExport(int digits, long lines, uint64_t seed) {
  Random r{seed};
  std::string out =
      "################################################################\n"
      "# MalwareBazaar full hash export (benchmark data)               #\n"
      "################################################################\n";
  out.reserve(lines * (digits + 1) + 256);
  for (long i = 0; i < lines; ++i) {
    appendHex(out, r, digits);
    out += '\n';
  }
  return out;
}

std::string hexOf(const unsigned char* bytes, unsigned int length) {
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char two[3];
    snprintf(two, sizeof two, "%02x", bytes[i]);
    hex += two;
  }
  return hex;
}

std::string digestHex(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
  return hexOf(digest, length);
}

// The header line of a container of release N: version N, built N - 1
// hours after the first, with `sigs` signatures; the MD5 and the signature
// fields as given ("X" in a .info).
std::string headerLine(int release, long sigs, const std::string& md5, const std::string& dsig) {
  const time_t built = 1797379200 + 3600 * static_cast<time_t>(release - 1);
  char when[64];
  struct tm utc;
  strftime(when, sizeof when, "%d %b %Y %H-%M +0000", gmtime_r(&built, &utc));
  return std::string("ClamAV-VDB:") + when + ":" + std::to_string(release) + ":" + std::to_string(sigs) +
         ":90:" + md5 + ":" + dsig + ":bench:" + std::to_string(built);
}

bool isInfo(const std::string& name) { return name.ends_with(".info"); }

// The container of `entries` as release N: the .info among them rewritten
// to describe the others as ClamAV's does (the header line with X for the
// MD5 and the signature, then name:size:sha256 of each database file, COPYING
// and itself aside; no DSIG, which takes ClamAV's key), and a header whose
// MD5 field is the body's real MD5, so that -verify does all its work (the
// signature is then refused: refused or passed, the work is the same).
std::string cvdOf(std::vector<TarEntry>& entries, int release) {
  long sigs = 0;
  std::string files;
  for (const TarEntry& e : entries) {
    if (e.name == "COPYING" || isInfo(e.name)) continue;
    sigs += static_cast<long>(std::count(e.content.begin(), e.content.end(), '\n'));
    files +=
        e.name + ":" + std::to_string(e.content.size()) + ":" + digestHex(e.content, EVP_sha256()) + "\n";
  }
  for (TarEntry& e : entries) {
    if (isInfo(e.name)) e.content = headerLine(release, sigs, "X", "X") + "\n" + files;
  }
  std::string body = gzip9(MakeTar(TarFormat::kUstar, entries));
  std::string header = headerLine(release, sigs, digestHex(body, EVP_md5()), "notASignature");
  header.resize(512, ' ');
  return header + body;
}

// daily.cvd of the given release: each release holds other signatures.
std::string dailyCVD(double scale, int release) {
  std::vector<TarEntry> files = containerFiles(
      "daily", {{"hdb", 15}, {"hsb", 14}, {"ndb", 5}, {"mdb", 4}, {"hdu", 2}, {"hsu", 2}, {"ldb", 7}}, scale,
      release);
  return cvdOf(files, release);
}

// Writes DIR/daily-RELEASE.cvd at the scale of DIR's data.
int daily(const std::string& dir, int release) {
  std::string cvd = dailyCVD(atof(ReadFile(dir + "/scale").c_str()), release);
  WriteFile(dir + "/daily-" + std::to_string(release) + ".cvd", cvd);
  printf("generated %s/daily-%d.cvd: %.1f MB\n", dir.c_str(), release, cvd.size() / 1e6);
  return 0;
}

int generate(const std::string& dir, double scale) {
  mkdir(dir.c_str(), 0755);
  // Today's sizes at scale 1: main.cvd about 80 MB and daily.cvd about 22 MB
  // of gzip (since ClamAV's December 2025 clean-up), about 250 MB unpacked.
  std::vector<TarEntry> main_files = containerFiles(
      "main", {{"hdb", 72}, {"hsb", 43}, {"mdb", 22}, {"ndb", 17}, {"hdu", 1}, {"hsu", 1}, {"ldb", 22}},
      scale);
  std::string main_cvd = cvdOf(main_files, 1);
  std::string daily_cvd = dailyCVD(scale, 1);
  WriteFile(dir + "/main.cvd", main_cvd);
  WriteFile(dir + "/daily.cvd", daily_cvd);
  // The gzip bodies alone, for the inflaters of the floor.
  WriteFile(dir + "/main.gz", main_cvd.substr(512));
  WriteFile(dir + "/daily.gz", daily_cvd.substr(512));
  // Exports of about 20 MB (MD5) and 43 MB (SHA-256) zipped.
  long lines = static_cast<long>(1150000 * scale);
  std::string md5 = hashExport(32, lines, 7), sha = hashExport(64, lines, 8);
  WriteFile(dir + "/md5.zip", MakeZipWithLibzip({{"full_md5.txt", md5}}));
  WriteFile(dir + "/sha256.zip", MakeZipWithLibzip({{"full_sha256.txt", sha}}));
  WriteFile(dir + "/exports.gz", gzip9(md5) + gzip9(sha));
  WriteFile(dir + "/scale", std::to_string(scale));
  printf("generated %s: main.cvd %.1f MB, daily.cvd %.1f MB, exports %.1f MB unpacked\n", dir.c_str(),
         main_cvd.size() / 1e6, daily_cvd.size() / 1e6, (md5.size() + sha.size()) / 1e6);
  return 0;
}

// ---- a day of changes: ClamAV's patches, MalwareBazaar's additions ----

// The files of a container, in the order of its tar.
std::vector<TarEntry> readCVD(const std::string& cvd) {
  std::vector<TarEntry> entries;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (cvd.size() <= 512 || archive_read_open_memory(a, cvd.data() + 512, cvd.size() - 512) != ARCHIVE_OK) {
    fprintf(stderr, "not a container\n");
    exit(1);
  }
  struct archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
    for (size_t got = 0; got < content.size();) {
      la_ssize_t n = archive_read_data(a, content.data() + got, content.size() - got);
      if (n <= 0) {
        fprintf(stderr, "container cut short: %s\n", archive_error_string(a));
        exit(1);
      }
      got += static_cast<size_t>(n);
    }
    entries.push_back({archive_entry_pathname(e), content});
  }
  if (rc != ARCHIVE_EOF) {
    fprintf(stderr, "container does not read: %s\n", archive_error_string(a));
    exit(1);
  }
  archive_read_free(a);
  return entries;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// What a patch does to one file: lines (numbered from 1 in the file as it
// was) deleted or exchanged, then lines added at its end.
struct FileEdit {
  std::map<size_t, std::string> exchange;  // line -> new line; "" deletes it
  std::vector<std::string> add;
};

// The prefix a DEL or XCHG gives for `line`: its first bytes, up to a space.
std::string prefixOf(const std::string& line) { return line.substr(0, std::min(line.find(' '), size_t{16})); }

// Applies `edit` to `content` as a patch's CLOSE does (the new version is
// built here by hand, not by the code under test) and appends the script's
// lines for it to `script`.
void applyEdit(const std::string& name, const FileEdit& edit, std::string& content, std::string& script) {
  std::vector<std::string> lines = linesOf(content);
  script += "OPEN " + name + "\n";
  std::string out;
  for (const auto& [n, line] : edit.exchange) {
    if (line.empty()) {
      script += "DEL " + std::to_string(n) + " " + prefixOf(lines[n - 1]) + "\n";
    } else {
      script += "XCHG " + std::to_string(n) + " " + prefixOf(lines[n - 1]) + " " + line + "\n";
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    auto changed = edit.exchange.find(i + 1);
    if (changed == edit.exchange.end()) {
      out += lines[i] + "\n";
    } else if (!changed->second.empty()) {
      out += changed->second + "\n";
    }
  }
  for (const std::string& line : edit.add) {
    script += "ADD " + line + "\n";
    out += line + "\n";
  }
  script += "CLOSE\n";
  content = out;
}

// Writes DIR/daily-(VERSION+1).cvd and DIR/daily-(VERSION+1).cdiff, the
// patch from DIR/daily-VERSION.cvd (DIR/daily.cvd for version 1), as a day
// of ClamAV's brings: signatures added to kept files (.hdb, .hsb, .ndb, .mdb)
// and to one that is not (.ldb), a few deleted and exchanged, and the .info
// brought up to date (its header line and the changed files' lines). The
// legacy signature is text of the right form, not a signature: the patch
// is for runs without -verify (ClamAV's cdiff key signs real ones).
int makeCdiff(const std::string& dir, int version) {
  std::string from = dir + "/daily-" + std::to_string(version) + ".cvd";
  if (version == 1 && !FileExists(from)) from = dir + "/daily.cvd";
  std::vector<TarEntry> entries = readCVD(ReadFile(from));
  std::string old_info;
  for (const TarEntry& e : entries)
    if (isInfo(e.name)) old_info = e.content;
  Random r{0xC0FFEEull + static_cast<uint64_t>(version) * 0x9E3779B97F4A7C15ull};
  long serial = 700000 + 1000L * version;
  auto pick = [&](size_t lines, FileEdit& edit, int how_many, bool exchange, const std::string& kind) {
    for (int k = 0; k < how_many;) {
      size_t n = 1 + r.next() % lines;
      if (edit.exchange.contains(n)) continue;
      edit.exchange[n] = exchange ? signatureLine(kind, r, serial++) : "";
      if (!edit.exchange[n].empty()) edit.exchange[n].pop_back();  // its '\n'
      ++k;
    }
  };
  // extension -> (added, deleted, exchanged)
  const std::map<std::string, std::array<int, 3>> plan = {
      {"hdb", {30, 0, 0}}, {"hsb", {30, 0, 0}}, {"ndb", {5, 2, 1}}, {"mdb", {5, 1, 0}}, {"ldb", {10, 1, 0}}};
  std::string script =
      "# benchmark data: daily " + std::to_string(version) + " to " + std::to_string(version + 1) + "\n";
  for (TarEntry& e : entries) {
    size_t dot = e.name.rfind('.');
    auto p = dot == std::string::npos ? plan.end() : plan.find(e.name.substr(dot + 1));
    if (p == plan.end()) continue;
    const auto& [added, deleted, exchanged] = p->second;
    FileEdit edit;
    size_t lines = linesOf(e.content).size();
    pick(lines, edit, deleted, false, p->first);
    pick(lines, edit, exchanged, true, p->first);
    for (int k = 0; k < added; ++k) {
      std::string line = signatureLine(p->first, r, serial++);
      line.pop_back();
      edit.add.push_back(line);
    }
    applyEdit(e.name, edit, e.content, script);
  }
  std::string cvd = cvdOf(entries, version + 1);
  // The .info: every line that changed, exchanged (the file list keeps its
  // files and their order).
  for (const TarEntry& e : entries) {
    if (!isInfo(e.name)) continue;
    std::vector<std::string> before = linesOf(old_info), after = linesOf(e.content);
    if (before.size() != after.size()) {
      fprintf(stderr, "%s: the .info gained or lost lines\n", from.c_str());
      return 1;
    }
    FileEdit edit;
    for (size_t i = 0; i < before.size(); ++i)
      if (before[i] != after[i]) edit.exchange[i + 1] = after[i];
    std::string info = old_info;
    applyEdit(e.name, edit, info, script);
    if (info != e.content) {
      fprintf(stderr, "%s: the .info's edits do not give the new .info\n", from.c_str());
      return 1;
    }
  }
  static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string signature;
  for (int i = 0; i < 341; ++i) signature += kBase64[r.next() % 64];
  std::string cdiff = "ClamAV-Diff:" + std::to_string(version + 1) + ":" + std::to_string(script.size()) +
                      ":" + gzip9(script) + ":" + signature;
  const std::string next = dir + "/daily-" + std::to_string(version + 1);
  WriteFile(next + ".cvd", cvd);
  WriteFile(next + ".cdiff", cdiff);
  printf("generated %s.cvd (%.1f MB) and %s.cdiff (%zu B, a script of %zu B)\n", next.c_str(),
         cvd.size() / 1e6, next.c_str(), cdiff.size(), script.size());
  return 0;
}

// MalwareBazaar adds about 1,000 hashes a day.
constexpr int kHashesPerHour = 40;
// Its recent lists hold the additions of the last 48 hours.
constexpr int kRecentHours = 48;

// The hashes added in hour `hour` (any integer), `digits` hex digits each.
std::string hourHashes(int digits, long hour) {
  Random r{(digits == 32 ? 0x5EED0000ull : 0x5EED8000ull) ^ (static_cast<uint64_t>(hour + 1000000) << 20)};
  for (int i = 0; i < 4; ++i) r.next();
  std::string out;
  for (int i = 0; i < kHashesPerHour; ++i) {
    appendHex(out, r, digits);
    out += '\n';
  }
  return out;
}

// Writes `content` to `path` as a mirror replaces a file: a temporary file
// beside it, renamed over it.
void replaceFile(const std::string& path, std::string_view content) {
  size_t slash = path.rfind('/');
  std::string part = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".part";
  WriteFile(part, content);
  if (rename(part.c_str(), path.c_str()) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

// Writes the exports as MalwareBazaar serves them in hour HOUR of the day
// (0 the first) into MIRROR: md5_full.txt.zip and sha256_full.txt.zip, the
// lists of DIR's data with the hashes of hours -47 to HOUR after them, and
// md5_recent.txt and sha256_recent.txt, the hashes of the last 48 hours. No
// hash is ever withdrawn. TRUTH/md5.txt and TRUTH/sha256.txt get each full
// list's hashes, sorted, one a line (sort(1)'s order under LC_ALL=C).
int exports(const std::string& dir, long hour, const std::string& mirror, const std::string& truth) {
  const long lines = static_cast<long>(1150000 * atof(ReadFile(dir + "/scale").c_str()));
  for (const auto& [digits, name, seed] :
       std::vector<std::tuple<int, std::string, uint64_t>>{{32, "md5", 7}, {64, "sha256", 8}}) {
    std::string full = hashExport(digits, lines, seed);
    for (long h = 1 - kRecentHours; h <= hour; ++h) full += hourHashes(digits, h);
    std::string recent =
        "################################################################\n"
        "# MalwareBazaar recent additions, last 48 hours (benchmark data) #\n"
        "################################################################\n";
    for (long h = hour + 1 - kRecentHours; h <= hour; ++h) recent += hourHashes(digits, h);
    replaceFile(mirror + "/" + name + "_full.txt.zip", MakeZipWithLibzip({{"full_" + name + ".txt", full}}));
    replaceFile(mirror + "/" + name + "_recent.txt", recent);
    std::vector<std::string_view> hashes;
    std::string_view rest = full;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!line.empty() && line[0] != '#') hashes.push_back(line);
    }
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    std::string sorted;
    sorted.reserve(hashes.size() * (digits + 1));
    for (std::string_view h : hashes) sorted.append(h).append("\n");
    replaceFile(truth + "/" + name + ".txt", sorted);
  }
  return 0;
}

// ---- writing as vedevo does ----

// Writes the files of `src` whose names start (or, with a leading '!', do
// not start) with `prefix` into `dst` as vedevo writes them: temporary file,
// fsync, rename. The bytes come from the page cache through a mapping, so
// only the writing is measured.
int writeLikeVedevo(const std::string& src, const std::string& dst, std::string prefix) {
  bool negate = !prefix.empty() && prefix[0] == '!';
  if (negate) prefix.erase(0, 1);
  if (dbfetch::Status made = vedevo::MakeDirectories(dst); !made.ok()) {
    fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  for (const std::string& name : ListDir(src)) {
    if (name[0] == '.' || name.starts_with(prefix) == negate) continue;
    int fd = open((src + "/" + name).c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    size_t size = static_cast<size_t>(st.st_size);
    void* map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr;
    close(fd);
    if (map == MAP_FAILED) return 1;
    dbfetch::Status written =
        vedevo::WriteFileAtomically(dst + "/" + name, std::string_view(static_cast<char*>(map), size));
    if (map) munmap(map, size);
    if (!written.ok()) {
      fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  }
  return 0;
}

// ---- measuring ----

struct Sample {
  double wall = 0, cpu = 0, rss_mb = 0;
  double switches = 0;  // voluntary context switches: each a wait for a thread, a lock or I/O
};

Sample measure(const std::string& command) {
  char tmpl[] = "/tmp/vedevo-bench-time-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::string full = std::string("/usr/bin/time -f '%e %U %S %M %w' -o ").append(tmpl) + " bash -c '" +
                     command + "' >/dev/null 2>/tmp/vedevo-bench-stderr";
  if (system(full.c_str()) != 0) {
    fprintf(stderr, "command failed: %s\n", command.c_str());
    std::string err = ReadFile("/tmp/vedevo-bench-stderr");
    fprintf(stderr, "%s\n", err.substr(0, 2000).c_str());
    exit(1);
  }
  std::istringstream in(ReadFile(tmpl));
  unlink(tmpl);
  Sample s;
  double user, sys, rss_kb;
  in >> s.wall >> user >> sys >> rss_kb >> s.switches;
  s.cpu = user + sys;
  s.rss_mb = rss_kb / 1024;
  return s;
}

struct Stat {
  double median, min, max;
};

Stat summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

// What a link is: unthrottled loopback, or nginx's limit_rate.
struct Link {
  std::string name;
  std::string url;
};

int run(const std::string& dir, int rounds, const std::string& bin, const std::string& rate) {
  // nginx serves the data twice: as fast as loopback goes, and limited to
  // `rate` per connection (nginx's limit_rate), as a real link would be.
  TempDir server_dir;
  const int fast_port = FreePort(), slow_port = FreePort();
  std::string locations = "    root " + dir +
                          ";\n"
                          "    location = /export/txt/md5/full/ { try_files /md5.zip =404; }\n"
                          "    location = /export/txt/sha256/full/ { try_files /sha256.zip =404; }\n";
  Nginx nginx(server_dir,
              "  default_type application/octet-stream;\n  sendfile on;\n"
              "  server {\n    listen 127.0.0.1:" +
                  std::to_string(fast_port) + ";\n" + locations + "  }\n  server {\n    listen 127.0.0.1:" +
                  std::to_string(slow_port) + ";\n    limit_rate " + rate + ";\n" + locations + "  }\n",
              {fast_port, slow_port});
  const std::vector<Link> links = {{"loopback", "http://127.0.0.1:" + std::to_string(fast_port)},
                                   {"limit_rate " + rate, "http://127.0.0.1:" + std::to_string(slow_port)}};
  // A second server, for the exports on a link of their own: a mirror of
  // the two zips under their file names, as -mb-mirror reads them.
  TempDir export_server_dir;
  const int export_port = FreePort();
  Nginx export_nginx(export_server_dir,
                     "  default_type application/octet-stream;\n  sendfile on;\n  access_log off;\n"
                     "  server {\n    listen 127.0.0.1:" +
                         std::to_string(export_port) + ";\n    limit_rate " + rate + ";\n    root " + dir +
                         ";\n    location = /md5_full.txt.zip { try_files /md5.zip =404; }\n"
                         "    location = /sha256_full.txt.zip { try_files /sha256.zip =404; }\n  }\n",
                     {export_port});
  const std::string export_mirror = "http://127.0.0.1:" + std::to_string(export_port);
  const std::string slow = links[1].url;
  const std::string two_links = " [two links, " + rate + " each]";
  std::string work = dir + "/work";
  std::string kept = dir + "/kept";
  const char* exts = "\"*.hdb\" \"*.hsb\" \"*.ndb\" \"*.hdu\" \"*.hsu\" \"*.mdb\"";

  // `clear`, when set, is an output directory removed before the command
  // is timed: removing the last round's files is no part of a run.
  struct Command {
    Command(std::string name, std::string cmd, std::string clear = "")
        : name(std::move(name)), cmd(std::move(cmd)), clear(std::move(clear)) {}
    std::string name, cmd, clear;
  };
  std::vector<Command> commands;
  for (const Link& link : links) {
    const std::string& url = link.url;
    const std::string tag = " [" + link.name + "]";
    std::vector<Command> per_link = {
        {"transfer clamav", "curl -sf -o /dev/null " + url + "/daily.cvd -o /dev/null " + url + "/main.cvd"},
        {"vedevo clamav", bin + "/vedevo -clamav-mirror " + url + " -mb=false -out " + work + "/a",
         work + "/a"},
        {"vedevo clamav -verify",
         bin + "/vedevo -verify -clamav-mirror " + url + " -mb=false -out " + work + "/v; true", work + "/v"},
        {"pipeline clamav",
         "mkdir -p " + work + "/b && for n in daily main; do curl -sf " + url +
             "/$n.cvd | tail -c +513 | igzip -dc | tar -x -C " + work + "/b --wildcards " + exts + "; done",
         work + "/b"},
        {"transfer whole", "curl -sf -o /dev/null " + url + "/daily.cvd -o /dev/null " + url +
                               "/main.cvd -o /dev/null " + url + "/md5.zip -o /dev/null " + url +
                               "/sha256.zip"},
        {"vedevo whole run",
         bin + "/vedevo_bench_run " + url + " -clamav-mirror " + url + " -out " + work + "/d", work + "/d"},
        {"vedevo whole run -verify",
         bin + "/vedevo_bench_run " + url + " -verify -clamav-mirror " + url + " -out " + work + "/w; true",
         work + "/w"},
    };
    for (Command& c : per_link) commands.push_back({c.name + tag, c.cmd, c.clear});
  }
  // The whole run on two links: the containers from one server, the
  // exports from the other, at once.
  for (Command c : std::vector<Command>{
           {"transfer exports" + two_links, "curl -sf -o /dev/null " + export_mirror +
                                                "/md5_full.txt.zip -o /dev/null " + export_mirror +
                                                "/sha256_full.txt.zip"},
           {"vedevo whole run" + two_links,
            bin + "/vedevo -clamav-mirror " + slow + " -mb-mirror " + export_mirror + " -out " + work + "/t",
            work + "/t"},
       }) {
    commands.push_back(c);
  }
  const std::string fast = links[0].url;
  for (Command c : std::vector<Command>{
           {"floor: igzip -dc", "igzip -dc " + dir + "/daily.gz " + dir + "/main.gz >/dev/null"},
           {"floor: write kept files", bin + "/vedevo_bench write " + kept + " " + work + "/c !malwarebazaar",
            work + "/c"},
           {"floor: export igzip -dc", "igzip -dc " + dir + "/exports.gz >/dev/null"},
           {"floor: export write", bin + "/vedevo_bench write " + kept + " " + work + "/f malwarebazaar",
            work + "/f"},
       }) {
    commands.push_back(c);
  }

  // The floor's writing part writes exactly what vedevo keeps.
  if (system(("rm -rf " + kept + " && mkdir -p " + work + " && " + bin + "/vedevo_bench_run " + fast +
              " -clamav-mirror " + fast + " -out " + kept + " >/dev/null")
                 .c_str()) != 0) {
    fprintf(stderr, "the reference run failed\n");
    return 1;
  }

  // Rounds interleave the commands, so that drift of the machine spreads
  // over all of them.
  std::map<std::string, std::vector<Sample>> samples;
  for (int round = 0; round < rounds; ++round) {
    for (const Command& c : commands) {
      if (!c.clear.empty() && system(("rm -rf " + c.clear).c_str()) != 0) return 1;
      samples[c.name].push_back(measure(c.cmd));
    }
    fprintf(stderr, "round %d/%d done\n", round + 1, rounds);
  }

  auto median = [&](const std::string& name, double Sample::*field) {
    std::vector<double> v;
    for (const Sample& s : samples[name]) v.push_back(s.*field);
    return summarize(v);
  };
  printf("\ndata: %s (scale %s), %d rounds, medians (min-max)\n\n", dir.c_str(),
         ReadFile(dir + "/scale").c_str(), rounds);
  printf("| %-42s | %-22s | %-22s | %-22s | %-14s |\n", "command", "wall s", "cpu s", "peak RSS MiB",
         "vol. switches");
  printf("|%s|%s|%s|%s|%s|\n", std::string(44, '-').c_str(), std::string(24, '-').c_str(),
         std::string(24, '-').c_str(), std::string(24, '-').c_str(), std::string(16, '-').c_str());
  for (const Command& c : commands) {
    Stat w = median(c.name, &Sample::wall), u = median(c.name, &Sample::cpu),
         m = median(c.name, &Sample::rss_mb), v = median(c.name, &Sample::switches);
    printf("| %-42s | %6.2f (%5.2f-%5.2f)   | %6.2f (%5.2f-%5.2f)   | %7.1f (%5.1f-%5.1f)  | %14.0f |\n",
           c.name.c_str(), w.median, w.min, w.max, u.median, u.min, u.max, m.median, m.min, m.max, v.median);
  }
  auto wall = [&](const std::string& n) { return median(n, &Sample::wall).median; };
  printf("\n");
  for (const Link& link : links) {
    const std::string tag = " [" + link.name + "]";
    printf("%-18s ClamAV part: vedevo / bare transfer = %.2f (-verify %.2f), pipeline / transfer = %.2f\n",
           link.name.c_str(), wall("vedevo clamav" + tag) / wall("transfer clamav" + tag),
           wall("vedevo clamav -verify" + tag) / wall("transfer clamav" + tag),
           wall("pipeline clamav" + tag) / wall("transfer clamav" + tag));
    printf("%-18s whole run:   vedevo / bare transfer = %.2f (-verify %.2f)\n", link.name.c_str(),
           wall("vedevo whole run" + tag) / wall("transfer whole" + tag),
           wall("vedevo whole run -verify" + tag) / wall("transfer whole" + tag));
  }
  {
    const double clamav = wall("transfer clamav [" + links[1].name + "]");
    const double exports = wall("transfer exports" + two_links);
    const double tool = wall("vedevo whole run" + two_links);
    printf(
        "%-18s whole run:   vedevo / longer bare transfer = %.2f, vedevo / sum of both = %.2f "
        "(ClamAV %.2f s, exports %.2f s, vedevo %.2f s)\n",
        "two links", tool / std::max(clamav, exports), tool / (clamav + exports), clamav, exports, tool);
  }
  const std::string loop = " [loopback]";
  double floor_clamav =
      wall("transfer clamav" + loop) + wall("floor: igzip -dc") + wall("floor: write kept files");
  double floor_whole = wall("transfer whole" + loop) + wall("floor: igzip -dc") +
                       wall("floor: write kept files") + wall("floor: export igzip -dc") +
                       wall("floor: export write");
  printf(
      "loopback floor (transfer + igzip + write): ClamAV part %.2f s, vedevo / floor = %.2f; whole run %.2f "
      "s, "
      "vedevo / floor = %.2f\n",
      floor_clamav, wall("vedevo clamav" + loop) / floor_clamav, floor_whole,
      wall("vedevo whole run" + loop) / floor_whole);
  double peak = 0;
  for (const Command& c : commands) {
    if (c.name.starts_with("vedevo")) peak = std::max(peak, median(c.name, &Sample::rss_mb).max);
  }
  printf("peak RSS of any vedevo run: %.1f MiB\n", peak);
  double switches = 0;
  for (const Command& c : commands) {
    if (c.name.starts_with("vedevo whole run"))
      switches = std::max(switches, median(c.name, &Sample::switches).max);
  }
  printf("voluntary context switches of a whole run: at most %.0f\n", switches);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], atof(argv[3]));
  if (mode == "daily" && argc == 4) return daily(argv[2], atoi(argv[3]));
  if (mode == "cdiff" && argc == 4) return makeCdiff(argv[2], atoi(argv[3]));
  if (mode == "exports" && argc == 6) return exports(argv[2], atol(argv[3]), argv[4], argv[5]);
  if (mode == "write" && argc == 5) return writeLikeVedevo(argv[2], argv[3], argv[4]);
  if (mode == "run" && (argc == 5 || argc == 6))
    return run(argv[2], atoi(argv[3]), argv[4], argc == 6 ? argv[5] : "50m");
  fprintf(stderr,
          "usage: %s generate DIR SCALE | daily DIR RELEASE | cdiff DIR VERSION | exports DIR HOUR MIRROR "
          "TRUTH | "
          "write SRC DST [!]PREFIX | run DIR ROUNDS BIN_DIR [RATE]\n",
          argv[0]);
  return 2;
}
