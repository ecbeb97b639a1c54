// An offline demonstration: serves small generated daily.cvd and main.cvd
// containers from a mirror on 127.0.0.1, runs vedevo against it, and shows
// the resulting directory. Everything it starts stops when it ends.
//   vedevo_demo VEDEVO_BINARY OUTPUT_DIR
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/test_server.h"

using namespace vedevo::testing;

namespace {

// Signature lines of the shapes the real files have.
std::string hashLines(const char* prefix, int count, int hex_length) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    char hex[65];
    for (int k = 0; k < hex_length; ++k) hex[k] = "0123456789abcdef"[(i * 31 + k * 7 + k * i) % 16];
    hex[hex_length] = '\0';
    out += std::string(hex) + ":" + std::to_string(1000 + i * 13) + ":" + prefix + ".Demo-" +
           std::to_string(i) + "-0\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s VEDEVO_BINARY OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  std::string daily =
      MakeCVD(MakeTar(TarFormat::kUstar, {
                                             {"COPYING", "demo data, not real signatures\n"},
                                             {"daily.info", "DAILY:demo\n"},
                                             {"daily.hdb", hashLines("Win.Trojan", 400, 32)},
                                             {"daily.hsb", hashLines("Win.Malware", 300, 64)},
                                             {"daily.ndb", "Demo.Body-1:0:*:6465766f64656d6f\n"},
                                             {"daily.ldb", "logical signatures are not kept\n"},
                                         }));
  std::string main_cvd = MakeCVD(
      MakeTar(TarFormat::kUstar, {
                                     {"main.info", "MAIN:demo\n"},
                                     {"main.hdb", hashLines("Win.Worm", 3000, 32)},
                                     {"main.mdb", "4096:0123456789abcdef0123456789abcdef:Win.Demo-1\n"},
                                 }));
  TestServer mirror(ServeFiles({{"/daily.cvd", daily}, {"/main.cvd", main_cvd}}));

  printf("离线演示：本机镜像 %s 提供生成的 daily.cvd / main.cvd。\n", mirror.Url().c_str());
  printf("MalwareBazaar 导出地址固定为官方服务，离线时无法访问，所以本演示使用 -mb=false。\n\n");
  std::vector<std::string> args = {argv[1], "-out", argv[2], "-clamav-mirror", mirror.Url(), "-mb=false"};
  printf("$ vedevo -out %s -clamav-mirror %s -mb=false\n", argv[2], mirror.Url().c_str());
  ProcessResult r = RunProcess(args);
  fputs(r.out.c_str(), stdout);
  fputs(r.err.c_str(), stdout);
  printf("(退出状态 %d)\n\n$ ls -l %s\n", r.exit_status, argv[2]);
  for (const std::string& name : ListDir(argv[2])) {
    struct stat st;
    std::string path = std::string(argv[2]) + "/" + name;
    if (stat(path.c_str(), &st) == 0)
      printf("%10lld  %s\n", static_cast<long long>(st.st_size), name.c_str());
  }
  std::string head = ReadFile(std::string(argv[2]) + "/main.hdb").substr(0, 200);
  printf("\n$ head -c 200 %s/main.hdb\n%s...\n", argv[2], head.c_str());
  return r.exit_status;
}
