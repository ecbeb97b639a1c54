// vedevo with the MalwareBazaar export origin given on the command line, for
// the benchmark only: the real command always uses the fixed service origin.
//   vedevo_bench_run ORIGIN [vedevo options...]
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/vedevo/report.h"
#include "cmd/vedevo/run.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ORIGIN [options]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> args = {"vedevo"};
  args.insert(args.end(), argv + 2, argv + argc);
  vedevo::RunEnvironment env;
  env.exports.legacy = env.exports.keyed = argv[1];
  vedevo::StdReporter report;
  return vedevo::Run(args, report, env);
}
