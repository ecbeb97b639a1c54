// The speed and memory benchmark: generates deterministic data of realistic
// size and shape, serves it over loopback, and times vedevo against an
// operator's hand pipeline and the parts of the machine's floor (transfer,
// the fastest inflaters, writing the same bytes), reporting medians with
// min-max of wall time, CPU time and peak RSS.
//
//   vedevo_bench generate DIR SCALE        data for SCALE x real size
//   vedevo_bench write SRC DST [!]PREFIX   write SRC's files as vedevo does
//   vedevo_bench run DIR ROUNDS BIN_DIR    measure (DIR from generate)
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
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/vedevo/files.h"
#include "internal/dbfetch/cvd_verify.h"
#include "testing/fixtures.h"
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
                      double scale) {
  std::vector<TarEntry> entries = {{"COPYING", "GPL-2.0 (benchmark data, not real signatures)\n"},
                                   {db + ".info", "ClamAV-VDB:benchmark\n"}};
  uint64_t seed = db == "main" ? 100 : 200;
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

int generate(const std::string& dir, double scale) {
  mkdir(dir.c_str(), 0755);
  // About 165 MB and 60 MB of gzip at scale 1, about 500 MB unpacked.
  std::string main_cvd = container(
      "main", {{"hdb", 148}, {"hsb", 88}, {"mdb", 45}, {"ndb", 35}, {"hdu", 2}, {"hsu", 2}, {"ldb", 45}},
      scale);
  std::string daily_cvd = container(
      "daily", {{"hdb", 40}, {"hsb", 38}, {"ndb", 14}, {"mdb", 10}, {"hdu", 5}, {"hsu", 5}, {"ldb", 20}},
      scale);
  WriteFile(dir + "/main.cvd", main_cvd);
  WriteFile(dir + "/daily.cvd", daily_cvd);
  // The gzip bodies alone, for the inflaters of the floor.
  WriteFile(dir + "/main.gz", main_cvd.substr(512));
  WriteFile(dir + "/daily.gz", daily_cvd.substr(512));
  long lines = static_cast<long>(1000000 * scale);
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
};

Sample measure(const std::string& command) {
  char tmpl[] = "/tmp/vedevo-bench-time-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::string full = std::string("/usr/bin/time -f '%e %U %S %M' -o ").append(tmpl) + " bash -c '" + command +
                     "' >/dev/null 2>/tmp/vedevo-bench-stderr";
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
  in >> s.wall >> user >> sys >> rss_kb;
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

// `container` with a header whose MD5 field is its body's real MD5.
std::string withRealMD5(const std::string& container) {
  unsigned char md5[16];
  unsigned int length = 0;
  EVP_Digest(container.data() + 512, container.size() - 512, md5, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned char b : md5) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  std::string header = "ClamAV-VDB:16 Dec 2026 00-00 +0000:1:1:90:" + hex + ":notASignature:bench:1797379200";
  header.resize(512, ' ');
  return header + container.substr(512);
}

int run(const std::string& dir, int rounds, const std::string& bin) {
  std::map<std::string, std::string> files;
  for (const char* f : {"main.cvd", "daily.cvd", "md5.zip", "sha256.zip"})
    files[std::string("/").append(f)] = ReadFile(dir + "/" + f);
  files["/export/txt/md5/full/"] = files["/md5.zip"];
  files["/export/txt/sha256/full/"] = files["/sha256.zip"];
  TestServer server(ServeFiles(files));
  files.clear();
  std::string url = server.Url();
  std::string work = dir + "/work";
  std::string kept = dir + "/kept";
  const char* exts = "\"*.hdb\" \"*.hsb\" \"*.ndb\" \"*.hdu\" \"*.hsu\" \"*.mdb\"";

  struct Command {
    std::string name, cmd;
  };
  std::vector<Command> commands = {
      {"vedevo clamav", "rm -rf " + work + "/a && " + bin + "/vedevo -clamav-mirror " + url +
                            " -mb=false -out " + work + "/a"},
      {"pipeline clamav",
       "rm -rf " + work + "/b && mkdir -p " + work + "/b && for n in daily main; do curl -sf " + url +
           "/$n.cvd | tail -c +513 | tar -xz -C " + work + "/b --wildcards " + exts + "; done"},
      {"floor: transfer", "curl -sf -o /dev/null " + url + "/daily.cvd -o /dev/null " + url + "/main.cvd"},
      {"floor: igzip -dc", "igzip -dc " + dir + "/daily.gz " + dir + "/main.gz >/dev/null"},
      {"floor: libdeflate-gunzip", "libdeflate-gunzip -c " + dir +
                                       "/daily.gz >/dev/null && libdeflate-gunzip -c " + dir +
                                       "/main.gz >/dev/null"},
      {"floor: zlib (gzip -dc)", "gzip -dc " + dir + "/daily.gz " + dir + "/main.gz >/dev/null"},
      {"floor: write kept files",
       "rm -rf " + work + "/c && " + bin + "/vedevo_bench write " + kept + " " + work + "/c !malwarebazaar"},
      {"vedevo whole run", "rm -rf " + work + "/d && " + bin + "/vedevo_bench_run " + url +
                               " -clamav-mirror " + url + " -out " + work + "/d"},
      {"pipeline whole run",
       "rm -rf " + work + "/e && mkdir -p " + work + "/e && for n in daily main; do curl -sf " + url +
           "/$n.cvd | tail -c +513 | tar -xz -C " + work + "/e --wildcards " + exts + "; done && curl -sf " +
           url + "/md5.zip -o " + work + "/e/md5.zip && unzip -p " + work + "/e/md5.zip > " + work +
           "/e/malwarebazaar.md5 && curl -sf " + url + "/sha256.zip -o " + work + "/e/sha.zip && unzip -p " +
           work + "/e/sha.zip > " + work + "/e/malwarebazaar.hsb"},
      {"floor: export transfer",
       "curl -sf -o /dev/null " + url + "/md5.zip -o /dev/null " + url + "/sha256.zip"},
      {"floor: export igzip -dc", "igzip -dc " + dir + "/exports.gz >/dev/null"},
      {"floor: export write",
       "rm -rf " + work + "/f && " + bin + "/vedevo_bench write " + kept + " " + work + "/f malwarebazaar"},
  };

  // The floor's writing part writes exactly what vedevo keeps.
  if (system(("rm -rf " + kept + " && mkdir -p " + work + " && " + bin + "/vedevo_bench_run " + url +
              " -clamav-mirror " + url + " -out " + kept + " >/dev/null")
                 .c_str()) != 0) {
    fprintf(stderr, "the reference run failed\n");
    return 1;
  }

  // What -verify adds to a run: VerifyCVD over both containers, in memory as
  // the run holds them. Their headers get the body's real MD5, so the check
  // runs through to the signature (which no benchmark container can carry:
  // that takes ClamAV's private key; refused or passed, the work is the same).
  std::vector<std::string> containers;
  for (const char* f : {"daily.cvd", "main.cvd"}) containers.push_back(withRealMD5(ReadFile(dir + "/" + f)));
  std::vector<double> verify_seconds;

  std::map<std::string, std::vector<Sample>> samples;
  for (int round = 0; round < rounds; ++round) {
    for (const Command& c : commands) samples[c.name].push_back(measure(c.cmd));
    auto start = std::chrono::steady_clock::now();
    for (const std::string& c : containers) {
      if (dbfetch::VerifyCVD(c).error() != dbfetch::kInvalidSignature) {
        fprintf(stderr, "VerifyCVD did not reach the signature check\n");
        return 1;
      }
    }
    verify_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    fprintf(stderr, "round %d/%d done\n", round + 1, rounds);
  }

  auto median = [&](const std::string& name, double Sample::*field) {
    std::vector<double> v;
    for (const Sample& s : samples[name]) v.push_back(s.*field);
    return summarize(v);
  };
  printf("\ndata: %s (scale %s), %d rounds, medians (min-max)\n\n", dir.c_str(),
         ReadFile(dir + "/scale").c_str(), rounds);
  printf("| %-26s | %-22s | %-22s | %-22s |\n", "command", "wall s", "cpu s", "peak RSS MiB");
  printf("|%s|%s|%s|%s|\n", std::string(28, '-').c_str(), std::string(24, '-').c_str(),
         std::string(24, '-').c_str(), std::string(24, '-').c_str());
  for (const Command& c : commands) {
    Stat w = median(c.name, &Sample::wall), u = median(c.name, &Sample::cpu),
         m = median(c.name, &Sample::rss_mb);
    printf("| %-26s | %6.2f (%5.2f-%5.2f)   | %6.2f (%5.2f-%5.2f)   | %7.0f (%5.0f-%5.0f)  |\n",
           c.name.c_str(), w.median, w.min, w.max, u.median, u.min, u.max, m.median, m.min, m.max);
  }
  auto wall = [&](const char* n) { return median(n, &Sample::wall).median; };
  double floor_clamav = wall("floor: transfer") + wall("floor: igzip -dc") + wall("floor: write kept files");
  double floor_whole = floor_clamav + wall("floor: export transfer") + wall("floor: export igzip -dc") +
                       wall("floor: export write");
  printf("\nfloor (ClamAV part) = transfer + igzip + write = %.2f s\n", floor_clamav);
  printf("vedevo/pipeline (ClamAV part) = %.2f\n", wall("vedevo clamav") / wall("pipeline clamav"));
  printf("vedevo/floor    (ClamAV part) = %.2f\n", wall("vedevo clamav") / floor_clamav);
  printf("floor (whole run) = %.2f s; vedevo/pipeline = %.2f; vedevo/floor = %.2f\n", floor_whole,
         wall("vedevo whole run") / wall("pipeline whole run"), wall("vedevo whole run") / floor_whole);

  Stat verify = summarize(verify_seconds);
  printf(
      "-verify: VerifyCVD of both containers %.2f s (%.2f-%.2f); vedevo clamav with -verify / without = "
      "%.2f\n",
      verify.median, verify.min, verify.max, (wall("vedevo clamav") + verify.median) / wall("vedevo clamav"));

  struct stat st;
  double main_mb = stat((dir + "/main.cvd").c_str(), &st) == 0 ? st.st_size / 1048576.0 : 0;
  double kept_main = 0;
  for (const std::string& name : ListDir(kept)) {
    if (name.starts_with("main.") && ::stat((kept + "/" + name).c_str(), &st) == 0)
      kept_main += st.st_size / 1048576.0;
  }
  printf(
      "peak RSS bound = main.cvd %.0f + its kept files %.0f + 32 = %.0f MiB; vedevo clamav %.0f, whole run "
      "%.0f\n",
      main_mb, kept_main, main_mb + kept_main + 32, median("vedevo clamav", &Sample::rss_mb).median,
      median("vedevo whole run", &Sample::rss_mb).median);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], atof(argv[3]));
  if (mode == "write" && argc == 5) return writeLikeVedevo(argv[2], argv[3], argv[4]);
  if (mode == "run" && argc == 5) return run(argv[2], atoi(argv[3]), argv[4]);
  fprintf(stderr, "usage: %s generate DIR SCALE | write SRC DST [!]PREFIX | run DIR ROUNDS BIN_DIR\n",
          argv[0]);
  return 2;
}
