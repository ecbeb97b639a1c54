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
//   vedevo_bench write SRC DST [!]PREFIX   write SRC's files as vedevo does
//   vedevo_bench run DIR ROUNDS BIN_DIR [RATE]
//                                          measure (DIR from generate), over
//                                          loopback and a link limited to RATE
//                                          (nginx's limit_rate, default 50m)
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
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

// A signature file of about `bytes` in the shape of `kind`.
std::string signatures(const std::string& kind, size_t bytes, uint64_t seed) {
  Random r{seed * 0x9E3779B97F4A7C15ull + 1};
  std::string out;
  out.reserve(bytes + 256);
  for (long n = 0; out.size() < bytes; ++n) {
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
  }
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

std::string container(const std::string& db, const std::vector<std::pair<std::string, double>>& parts,
                      double scale, uint64_t release = 1) {
  std::vector<TarEntry> entries = {{"COPYING", "GPL-2.0 (benchmark data, not real signatures)\n"},
                                   {db + ".info", "ClamAV-VDB:benchmark\n"}};
  uint64_t seed = (db == "main" ? 100 : 200) + 1000 * (release - 1);
  for (const auto& [ext, megabytes] : parts) {
    entries.push_back(
        {db + "." + ext, signatures(ext, static_cast<size_t>(megabytes * scale * 1e6), seed++)});
  }
  return CVDHeader() + gzip9(MakeTar(TarFormat::kUstar, entries));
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

// `container` with a header whose MD5 field is its body's real MD5, so that
// -verify does all its work (the signature, which takes ClamAV's private key,
// is then refused: refused or passed, the work is the same). Release N is
// version N, built N - 1 hours after the first.
std::string withRealMD5(const std::string& container, int release = 1) {
  unsigned char md5[16];
  unsigned int length = 0;
  EVP_Digest(container.data() + 512, container.size() - 512, md5, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned char b : md5) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  const time_t built = 1797379200 + 3600 * static_cast<time_t>(release - 1);
  char when[64];
  struct tm utc;
  strftime(when, sizeof when, "%d %b %Y %H-%M +0000", gmtime_r(&built, &utc));
  std::string header = std::string("ClamAV-VDB:") + when + ":" + std::to_string(release) + ":1:90:" + hex +
                       ":notASignature:bench:" + std::to_string(built);
  header.resize(512, ' ');
  return header + container.substr(512);
}

// daily.cvd of the given release: each release holds other signatures.
std::string dailyCVD(double scale, int release) {
  return withRealMD5(
      container("daily",
                {{"hdb", 15}, {"hsb", 14}, {"ndb", 5}, {"mdb", 4}, {"hdu", 2}, {"hsu", 2}, {"ldb", 7}}, scale,
                release),
      release);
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
  std::string main_cvd = withRealMD5(container(
      "main", {{"hdb", 72}, {"hsb", 43}, {"mdb", 22}, {"ndb", 17}, {"hdu", 1}, {"hsu", 1}, {"ldb", 22}},
      scale));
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
  if (mode == "write" && argc == 5) return writeLikeVedevo(argv[2], argv[3], argv[4]);
  if (mode == "run" && (argc == 5 || argc == 6))
    return run(argv[2], atoi(argv[3]), argv[4], argc == 6 ? argv[5] : "50m");
  fprintf(
      stderr,
      "usage: %s generate DIR SCALE | daily DIR RELEASE | write SRC DST [!]PREFIX | run DIR ROUNDS BIN_DIR "
      "[RATE]\n",
      argv[0]);
  return 2;
}
