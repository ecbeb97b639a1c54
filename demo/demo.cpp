// An offline demonstration of a whole run: serves small generated daily.cvd
// and main.cvd containers and zipped MalwareBazaar exports from mirrors on
// 127.0.0.1, runs vedevo against them (-clamav-mirror, -mb-mirror), and
// shows its lines, the resulting directory and the metrics file. It fails
// unless every source went through. Everything it starts stops when it ends.
//   vedevo_demo VEDEVO_BINARY WORK_DIR
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/info_signer.h"
#include "testing/process.h"
#include "testing/test_server.h"

using namespace vedevo::testing;

namespace {

// `count` lowercase hex digests of `hex_length` digits, one a line, that
// look like real ones (splitmix64 from `seed`).
std::string digests(int count, int hex_length, uint64_t seed) {
  std::string out;
  uint64_t state = seed;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < hex_length; k += 16) {
      uint64_t z = (state += 0x9e3779b97f4a7c15u);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
      z ^= z >> 31;
      for (int d = 0; d < 16 && k + d < hex_length; ++d) out += "0123456789abcdef"[(z >> (4 * d)) & 15];
    }
    out += '\n';
  }
  return out;
}

// Signature lines of the shapes ClamAV's hash files have: HASH:SIZE:NAME.
std::string hashLines(const char* prefix, int count, int hex_length) {
  std::string out, hashes = digests(count, hex_length, count);
  for (int i = 0; i < count; ++i) {
    out += hashes.substr(static_cast<size_t>(i) * (hex_length + 1), hex_length) + ":" +
           std::to_string(1000 + i * 13) + ":" + prefix + ".Demo-" + std::to_string(i) + "-0\n";
  }
  return out;
}

// An export list as MalwareBazaar writes it: a comment header, then one
// hash a line.
std::string exportList(const char* kind, int count, int hex_length) {
  return std::string("################################################################\n") +
         "# MalwareBazaar full data dump (" + kind + " hashes) -- demo data, not real\n" +
         "################################################################\n" +
         digests(count, hex_length, hex_length);
}

void showFile(const std::string& path, size_t bytes) {
  std::string text = ReadFile(path);
  printf("\n$ head -c %zu %s\n%s%s\n", bytes, path.c_str(), text.substr(0, bytes).c_str(),
         text.size() > bytes ? "..." : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s VEDEVO_BINARY WORK_DIR\n", argv[0]);
    return 2;
  }
  const std::string work = argv[2];
  const std::string out = work + "/virusdb", metrics = work + "/vedevo.prom";
  // Each container lists its files in its .info, as ClamAV's do (unsigned
  // here: the demo runs without -verify).
  auto container = [](std::vector<TarEntry> files, const std::string& info_name) {
    std::vector<TarEntry> entries = {{"COPYING", "demo data, not real signatures\n"}};
    entries.push_back({info_name, vedevo::testing::MakeInfo(files)});
    entries.insert(entries.end(), files.begin(), files.end());
    return MakeCVD(MakeTar(TarFormat::kUstar, entries));
  };
  std::string daily = container({{"daily.hdb", hashLines("Win.Trojan", 400, 32)},
                                 {"daily.hsb", hashLines("Win.Malware", 300, 64)},
                                 {"daily.ndb", "Demo.Body-1:0:*:6465766f64656d6f\n"},
                                 {"daily.ldb", "logical signatures are not kept\n"}},
                                "daily.info");
  std::string main_cvd = container({{"main.hdb", hashLines("Win.Worm", 3000, 32)},
                                    {"main.mdb", "4096:0123456789abcdef0123456789abcdef:Win.Demo-1\n"}},
                                   "main.info");
  // The exports as the key holder fetched them: one zip archive each.
  std::string md5_zip = MakeZip({{"full_md5.txt", exportList("MD5", 2000, 32)}});
  std::string sha256_zip = MakeZip({{"full_sha256.txt", exportList("SHA256", 2000, 64)}});
  TestServer mirror(ServeFiles({{"/clamav/daily.cvd", daily},
                                {"/clamav/main.cvd", main_cvd},
                                {"/malwarebazaar/md5_full.txt.zip", md5_zip},
                                {"/malwarebazaar/sha256_full.txt.zip", sha256_zip}}));
  const std::string clamav = mirror.Url("/clamav"), mb = mirror.Url("/malwarebazaar");

  printf("离线演示：本机上的两个镜像提供生成的数据（不是真实的病毒库）：\n");
  printf("  ClamAV 镜像             %s/ （daily.cvd、main.cvd）\n", clamav.c_str());
  printf("  MalwareBazaar 导出镜像  %s/ （md5_full.txt.zip、sha256_full.txt.zip）\n\n", mb.c_str());
  std::vector<std::string> args = {argv[1], "-out",          out,    "-clamav-mirror", clamav, "-mb-mirror",
                                   mb,      "-metrics-file", metrics};
  printf("$ vedevo -out %s -clamav-mirror %s -mb-mirror %s -metrics-file %s\n", out.c_str(), clamav.c_str(),
         mb.c_str(), metrics.c_str());
  ProcessResult r = RunOnPipe(args);  // both streams, in the order written
  fputs(r.out.c_str(), stdout);
  printf("(退出状态 %d)\n\n$ ls -l %s\n", r.exit_status, out.c_str());
  for (const std::string& name : ListDir(out)) {
    struct stat st;
    if (name[0] != '.' && stat((out + "/" + name).c_str(), &st) == 0)
      printf("%10lld  %s\n", static_cast<long long>(st.st_size), name.c_str());
  }
  showFile(out + "/main.hdb", 150);
  showFile(out + "/malwarebazaar.hsb", 300);
  printf("\n$ grep -v '^#' %s\n", metrics.c_str());
  std::string text = ReadFile(metrics);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.starts_with("#")) printf("%s\n", line.c_str());
    at = end == std::string::npos ? text.size() : end + 1;
  }
  // Only a run in which every source went through counts, so that the test
  // suite can run the demo.
  return r.exit_status == 0 && r.out.find("  ! ") == std::string::npos ? 0 : 1;
}
