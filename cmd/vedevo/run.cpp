#include "cmd/vedevo/run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <new>
#include <set>
#include <string_view>
#include <thread>

#include "cmd/vedevo/commit.h"
#include "cmd/vedevo/exchange_log.h"
#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/files.h"
#include "cmd/vedevo/flags.h"
#include "cmd/vedevo/held_reporter.h"
#include "cmd/vedevo/hook.h"
#include "cmd/vedevo/interrupt.h"
#include "cmd/vedevo/metrics.h"
#include "cmd/vedevo/stage_common.h"
#include "cmd/vedevo/stages.h"
#include "cmd/vedevo/state.h"

namespace vedevo {
namespace {

struct Options {
  std::string out;
  bool clamav = true;
  std::string clamav_mirror;
  bool mb = true;
  std::string mb_mirror;
  std::string abuse_key;
  std::string abuse_key_file;
  int64_t timeout = 600;
  bool verify = false;
  std::string metrics_file;
  bool version = false;
  bool if_changed = false;
  int64_t retries = 0;
  int64_t connect_timeout = 30;
  bool verbose = false;
  std::string on_change;
};

void defineOptions(FlagSet& flags, Options& o) {
  flags.String("out", &o.out, "./virusdb", "输出目录（上传到服务器 signature_db.path）");
  flags.Bool("clamav", &o.clamav, true, "抓取 ClamAV 官方库(daily/main)");
  flags.String("clamav-mirror", &o.clamav_mirror, kClamAVMirror, "ClamAV 库镜像地址");
  flags.Bool("mb", &o.mb, true, "抓取 abuse.ch MalwareBazaar 哈希全量导出");
  flags.String("mb-mirror", &o.mb_mirror, "",
               "MalwareBazaar 导出镜像地址（http、https 或 file://；不发送 Auth-Key）");
  flags.String("abuse-key", &o.abuse_key, "", "abuse.ch Auth-Key（部分接口需要）");
  flags.String("abuse-key-file", &o.abuse_key_file, "", "从文件读取 abuse.ch Auth-Key（不出现在命令行）");
  flags.Int64("timeout", &o.timeout, 600, "单次下载超时(秒)");
  flags.Bool("verify", &o.verify, false, "校验 CVD 的 MD5 与 ClamAV 数字签名");
  flags.String("metrics-file", &o.metrics_file, "",
               "运行结束后把 Prometheus 指标写入此文件（node_exporter textfile 格式）");
  flags.Bool("version", &o.version, false, "打印版本并退出");
  flags.Bool("if-changed", &o.if_changed, false,
             "只下载有变更的数据（记录在输出目录的 .vedevo-state 中，适合定时运行）");
  flags.Int64("retries", &o.retries, 0, "下载因网络问题失败时的重试次数");
  flags.String("on-change", &o.on_change, "",
               "输出目录有文件变更时执行的命令（/bin/sh -c，在该目录中运行，变更的文件名为其参数）");
  flags.Int64("connect-timeout", &o.connect_timeout, 30, "连接超时(秒)");
  flags.Bool("v", &o.verbose, false, "显示每次 HTTP 交换（请求行、状态、要紧的头、所用代理）");
}

// The state -if-changed keeps; nothing known when there is none, or one
// that does not read (which is said). A line that does not read costs its
// own record only, and is said.
State loadState(const std::string& out, Reporter& report) {
  const std::string path = JoinPath(out, kStateFileName);
  if (!PathExists(path)) return State();
  dbfetch::Result<std::string> text = ReadWholeFile(path, kMaxStateFile);
  std::vector<std::string> unread;
  dbfetch::Result<State> state =
      text.ok() ? ParseState(text.value(), &unread) : dbfetch::Result<State>::Error(text.error());
  if (!state.ok()) {
    report.Warning("警告: 状态文件 " + Printable(path) +
                   " 无法读取，本次按首次运行处理: " + Printable(state.error()) + "\n");
    return State();
  }
  for (const std::string& line : unread) {
    report.Warning("警告: 状态文件 " + Printable(path) + " 中的一条记录无法读取，已略去: " + Printable(line) +
                   "\n");
  }
  return std::move(state).value();
}

// What the directory holds of each container of `sources` after the run:
// with -if-changed, the files the state records for it that stand in `out`
// as regular files (so an unchanged container counts as much as a fresh
// one); without, those the run wrote when it wrote the container whole.
// Otherwise the container's files are not known, and left unsaid.
void measureKept(const std::string& out, const State* state, std::map<std::string, SourceMetrics>& sources) {
  for (auto& [label, source] : sources) {
    if (!source.container) continue;
    source.kept_files = source.kept_bytes = -1;
    if (state == nullptr) {
      if (source.success) {
        source.kept_files = source.written_files;
        source.kept_bytes = source.written_bytes;
      }
      continue;
    }
    auto known = state->sources.find(label);
    if (known == state->sources.end()) continue;
    source.kept_files = source.kept_bytes = 0;
    for (const StoredFile& f : known->second.files) {
      struct stat st;
      if (lstat(JoinPath(out, f.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      ++source.kept_files;
      source.kept_bytes += static_cast<int64_t>(st.st_size);
    }
  }
}

// The origin a stage asks, to tell whether two stages share one: "file:"
// for every directory of this host, "" when the address does not parse.
std::string originOf(const std::string& url) { return isFileMirror(url) ? "file:" : URLOrigin(url); }

// Whether the export stage asks no origin the ClamAV stage asks (through
// `clamav_mirror`), so that the two may run at once: neither's requests,
// refusals or cool-downs then touch the other's. An address that does not
// parse counts as shared.
bool separateOrigins(const std::string& clamav_mirror, const ExportOrigins& exports) {
  const std::string clamav = originOf(clamav_mirror);
  if (clamav.empty()) return false;
  const std::vector<std::string> asked = exports.mirror.empty()
                                             ? std::vector<std::string>{exports.legacy, exports.keyed}
                                             : std::vector<std::string>{exports.mirror};
  for (const std::string& url : asked) {
    const std::string origin = originOf(url);
    if (origin.empty() || origin == clamav) return false;
  }
  return true;
}

// The export stage where no exception may leave it: a thread's body. One
// that comes (bad_alloc from a library) ends the stage with a line.
void runExportStage(RunState& run, const ExportOrigins& origins, const std::string& abuse_key) noexcept {
  try {
    try {
      RunHashExportStage(run, origins, abuse_key);
    } catch (const std::bad_alloc&) {
      run.report.Failure("  ! 下载失败: out of memory\n");
    } catch (const std::exception& e) {
      run.report.Failure("  ! 下载失败: " + Printable(e.what()) + "\n");
    }
  } catch (...) {  // nothing left to say it with
  }
}

// The ClamAV stage on this thread and the export stage at the same time on
// another, each with its own client (made from `options`), state and
// metrics; then the export's are merged into `run` as if it had run after
// the ClamAV stage. Its lines are held until the ClamAV stage returns, so
// they come out in that order; an interrupted run too prints them (files
// the export committed are never left unsaid) before it says it was
// interrupted. The export thread takes no signal: the main thread's handler
// records it, and the thread stops at its next look at InterruptSignal();
// it is joined before this returns, whatever happened.
void runTogether(RunState& run, ClientOptions options, bool verbose, TransferObserver* observer,
                 const std::string& clamav_mirror, const ExportOrigins& origins,
                 const std::string& abuse_key) {
  HeldReporter held(run.report);
  ExchangeLog exchanges(held);
  options.observer = observer;
  options.exchanges = verbose ? &exchanges : nullptr;
  Client client(options);
  RunState exports{client, run.out, held};
  if (verbose) exports.exchanges = &exchanges;
  static_cast<RunSettings&>(exports) = run;
  exports.state = run.state;
  const State before = run.state;

  std::thread thread;
  {
    // The new thread starts with the mask of the one that makes it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      thread = std::thread([&] { runExportStage(exports, origins, abuse_key); });
    } catch (const std::exception&) {  // no thread to be had: the stages run one after the other
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{thread};

  {
    // Released however the ClamAV stage ends, so that the export's lines
    // are never kept back.
    struct Released {
      HeldReporter& held;
      ~Released() { held.Release(); }
    } released{held};
    RunClamAVStage(run, clamav_mirror);
  }
  if (thread.joinable()) {
    thread.join();
  } else if (InterruptSignal() == 0) {
    runExportStage(exports, origins, abuse_key);
  }

  for (auto& [label, source] : exports.metrics.sources) run.metrics.sources[label] = std::move(source);
  run.files_produced += exports.files_produced;
  run.changed.insert(run.changed.end(), exports.changed.begin(), exports.changed.end());
  run.unchanged += exports.unchanged;
  if (run.if_changed) ApplyChanges(before, exports.state, run.state);
}

// -on-change, after a run that ended with `status`: the command runs when
// `names` (each once) holds any, the first `carried` of them left from
// earlier runs (`changed_now`: this run changed files too). Its failure
// makes a success status 1; an interrupt while it runs ends it, and the
// run as interrupted. `*succeeded` tells whether it ran and exited 0.
int runOnChange(const Options& options, const std::vector<std::string>& names, size_t carried,
                bool changed_now, Reporter& report, int status, bool* succeeded) {
  *succeeded = false;
  if (names.empty()) {
    report.Progress("没有文件变更，不运行变更后命令\n");
    return status;
  }
  if (carried == 0) {
    report.Progress("运行变更后命令（" + std::to_string(names.size()) + " 个文件有变更）\n");
  } else if (!changed_now) {
    report.Progress("运行变更后命令（本次没有文件变更，再交出此前未成功交出的 " + std::to_string(carried) +
                    " 个文件）\n");
  } else {
    report.Progress("运行变更后命令（" + std::to_string(names.size()) + " 个文件有变更，含此前未成功交出的 " +
                    std::to_string(carried) + " 个）\n");
  }
  dbfetch::Result<HookEnd> ended = RunHook(options.on_change, options.out, names, options.timeout);
  const int failed = status == kExitProduced ? kExitHookFailed : status;
  std::string failure;
  if (!ended.ok()) {
    failure = "  ! 变更后命令失败: " + Printable(ended.error()) + "\n";
  } else if (ended.value().kind == HookEnd::kExited) {
    if (ended.value().status == 0) {
      *succeeded = true;
      return status;
    }
    failure = "  ! 变更后命令失败: 退出码 " + std::to_string(ended.value().status) + "\n";
  } else if (ended.value().kind == HookEnd::kTimedOut) {
    failure = "  ! 变更后命令超时（" + std::to_string(options.timeout) + " 秒），已终止\n";
  } else {
    report.Failure("运行" + InterruptedText() + "\n");
    return InterruptedExitStatus(InterruptSignal());
  }
  report.Failure(failure);
  // With -if-changed the names stay in the state until a command takes them.
  if (options.if_changed) {
    report.Progress("  " + std::to_string(names.size()) + " 个文件名已记下，下次运行时再交给变更后命令\n");
  }
  return failed;
}

// Writes the state of -if-changed; a failure is said.
void writeState(const std::string& out, State& state, Reporter& report) {
  if (dbfetch::Status written = WriteState(out, state); !written.ok()) {
    report.Failure("  ! 写入状态文件失败: " + Printable(written.error()) + "\n");
  }
}

// What -on-change is to be handed, and whether the state keeps it.
struct HandOn {
  std::vector<std::string> names;  // each once
  size_t carried = 0;              // the first of `names`, left from earlier runs
  bool kept = false;               // in the state's pending names until taken
};

// The names for -on-change: with -if-changed, those an earlier run's
// command did not take first, then this run's. They stay in the state
// (run.state.pending, written before the command runs) until a command
// takes them, so that a failed, timed-out or interrupted command, or a run
// interrupted before its command, loses none. A run without -on-change
// leaves them as they are.
HandOn namesToHandOn(RunState& run, Reporter& report, RunMetrics& metrics) {
  HandOn h;
  h.kept = run.keep_pending;
  size_t dropped = 0;
  h.names = NamesToHandOn(h.kept ? run.state.pending : std::vector<std::string>(), run.changed,
                          h.kept ? kMaxPendingNames : SIZE_MAX, &dropped);
  h.carried = h.kept && run.state.pending.size() > dropped ? run.state.pending.size() - dropped : 0;
  if (dropped > 0) {
    report.Warning("警告: 未交给变更后命令的文件名超过 " + std::to_string(kMaxPendingNames) + " 个，最早的 " +
                   std::to_string(dropped) + " 个不再记下\n");
  }
  if (h.kept) {
    run.state.pending = h.names;
    metrics.on_change_pending = static_cast<int64_t>(h.names.size());
  }
  return h;
}

// Runs -on-change (runOnChange) after a run that ended with `status`; once
// a command took the names, or there were none, the state keeps none.
int handOn(const Options& options, RunState& run, const HandOn& h, Reporter& report, int status,
           RunMetrics& metrics) {
  bool succeeded = false;
  const int ended = runOnChange(options, h.names, h.carried, !run.changed.empty(), report, status, &succeeded);
  if (!succeeded && !h.names.empty()) return ended;
  if (succeeded) metrics.on_change_success_time = UnixNow();
  if (h.kept) {
    metrics.on_change_pending = 0;
    if (!run.state.pending.empty()) {
      run.state.pending.clear();
      writeState(options.out, run.state, report);
    }
  }
  return ended;
}

// The run itself, once the options are read; what the sources did goes to
// `metrics`.
int runWith(const Options& options, Reporter& report, const RunEnvironment& env, RunMetrics& metrics) {
  if (dbfetch::Status made = MakeDirectories(options.out); !made.ok()) {
    report.Failure("创建输出目录失败: " + Printable(made.error()) + "\n");
    return kExitNoOutputDir;
  }

  // One run at a time per directory. A run killed in the middle of a commit
  // left a journal: its renames are finished first, so every container is
  // whole again. A run killed mid-write left temporary files, which the
  // lock makes safe to remove now.
  DirectoryLock lock;
  bool held_elsewhere = false;
  if (dbfetch::Status locked = lock.Acquire(options.out, &held_elsewhere); !locked.ok()) {
    report.Failure(held_elsewhere ? "输出目录 " + Printable(options.out) + " 正被另一个 vedevo 运行占用\n"
                                  : "锁定输出目录失败: " + Printable(locked.error()) + "\n");
    return kExitNoOutputDir;
  }
  // Files of other users are left as they are, each named.
  std::vector<std::string> not_ours;
  auto sayNotOurs = [&] {
    for (const std::string& path : not_ours) {
      report.Warning("警告: 未处理 " + Printable(path) + "：它不属于运行 vedevo 的用户\n");
    }
    not_ours.clear();
  };
  std::vector<std::string> recovered_names;
  const std::string journal = JoinPath(options.out, kCommitJournalName);
  dbfetch::Result<int> recovered = RecoverCommit(options.out, &not_ours, &recovered_names);
  sayNotOurs();
  if (!recovered.ok()) {
    if (PathExists(journal)) {
      // Neither finished nor undone: its files stay for the next try, and
      // nothing is written over them.
      report.Failure("无法完成上次被中断的提交: " + Printable(recovered.error()) +
                     "（排除此错误后重新运行；或删除 " + Printable(journal) + " 放弃恢复，目录保持现状）\n");
      return kExitNoOutputDir;
    }
    report.Failure("无法完成上次被中断的提交: " + Printable(recovered.error()) + "\n");
  } else if (recovered.value() >= 0) {
    report.Progress("已完成上次被中断的提交（" + std::to_string(recovered.value()) + " 个文件）\n");
  }
  not_ours = RemoveStaleTemporaryFiles(options.out);
  sayNotOurs();

  ClientOptions client_options;
  client_options.timeout_seconds = options.timeout;
  client_options.connect_timeout_seconds = options.connect_timeout;
  client_options.observer = env.observer;
  client_options.connect_to = env.connect_to;
  client_options.ca_file = env.ca_file;
  ExchangeLog exchanges(report);
  if (options.verbose) client_options.exchanges = &exchanges;
  Client client(client_options);
  RunState run{client, options.out, report};
  run.changed = std::move(recovered_names);
  if (options.verbose) run.exchanges = &exchanges;
  run.verify = options.verify;
  run.retries = std::max<int64_t>(options.retries, 0);
  // Without -if-changed the run keeps no state: nothing is read or written.
  run.if_changed = options.if_changed;
  run.keep_pending = options.if_changed && !options.on_change.empty();
  if (run.if_changed) {
    run.state = loadState(options.out, report);
    // A file not as written makes its source unknown: fetched again.
    for (const std::string& name :
         CheckStoredFiles(options.out, run.state, static_cast<int64_t>(UnixNow()))) {
      report.Warning("警告: " + Printable(JoinPath(options.out, name)) +
                     " 与写入时的 SHA-256 不符，其来源将重新下载\n");
    }
  }

  ExportOrigins origins = env.exports;
  if (!options.mb_mirror.empty()) origins.mirror = options.mb_mirror;
  if (options.clamav && options.mb && separateOrigins(options.clamav_mirror, origins)) {
    runTogether(run, client_options, options.verbose, env.export_observer, options.clamav_mirror, origins,
                options.abuse_key);
  } else {
    // One origin for both: one after the other, so that a refusal by it
    // holds for the later stage as it does within one.
    if (options.clamav) RunClamAVStage(run, options.clamav_mirror);
    if (options.mb && InterruptSignal() == 0) RunHashExportStage(run, origins, options.abuse_key);
  }
  const HandOn hand_on = namesToHandOn(run, report, metrics);
  if (run.if_changed) {
    // Written whatever happened, so that cool-downs hold; sources whose
    // files went stay as recorded, and are found not intact next time.
    writeState(options.out, run.state, report);
    metrics.if_changed = true;
    for (auto& [label, source] : run.metrics.sources) {
      auto known = run.state.sources.find(label);
      if (known != run.state.sources.end()) source.last_change = known->second.changed;
    }
  }
  measureKept(options.out, run.if_changed ? &run.state : nullptr, run.metrics.sources);
  metrics.sources = std::move(run.metrics.sources);
  metrics.files_produced = run.files_produced;
  // Interrupted: what was being written is gone, and the process ends by
  // the signal once the metrics are out.
  if (InterruptSignal() != 0) {
    report.Failure("运行" + InterruptedText() + "\n");
    return InterruptedExitStatus(InterruptSignal());
  }

  report.Progress("\n完成：共生成 " + std::to_string(run.files_produced) + " 个病毒库文件到 " +
                  Printable(options.out) + "\n");
  if (run.unchanged > 0) {
    report.Progress("另有 " + std::to_string(run.unchanged) + " 个来源未变更，沿用目录中已有的文件\n");
  }
  report.Progress(
      "下一步：把该目录整体上传到服务器 threat.signature_db.path，并置 signature_db.enabled=true\n");
  // An unchanged source is current: the directory holds it.
  const int status = run.files_produced == 0 && run.unchanged == 0 ? kExitNothingProduced : kExitProduced;
  if (options.on_change.empty()) return status;
  // Still under the lock: no other run changes the directory under it.
  return handOn(options, run, hand_on, report, status, metrics);
}

// Writes the metrics file whole, keeping each source's last success time of
// the previous one where this run did not succeed with that source.
void writeMetrics(const std::string& path, const RunMetrics& metrics, Reporter& report) {
  constexpr uint64_t kMaxPrevious = 1 << 20;
  dbfetch::Result<std::string> previous = ReadWholeFile(path, kMaxPrevious);
  RunMetrics with_previous = metrics;
  if (with_previous.on_change && with_previous.on_change_success_time == 0 && previous.ok()) {
    with_previous.on_change_success_time = ReadOnChangeLastSuccess(previous.value());
  }
  std::string text = FormatMetrics(
      with_previous, previous.ok() ? ReadLastSuccess(previous.value()) : std::map<std::string, double>());
  if (dbfetch::Status written = WriteFileAtomically(path, text); !written.ok()) {
    report.Failure("  ! 写入指标失败: " + Printable(written.error()) + "\n");
  }
}

}  // namespace

int Run(const std::vector<std::string>& args, Reporter& report, const RunEnvironment& env) {
  Options options;
  FlagSet flags(args.empty() ? "vedevo" : args[0]);
  defineOptions(flags, options);
  dbfetch::Result<FlagSet::Parsed> parsed =
      flags.Parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (!parsed.ok()) {
    report.Failure(Printable(parsed.error()) + "\n" + flags.Usage());
    return kExitUsage;
  }
  if (parsed.value() == FlagSet::Parsed::kHelp) {
    report.Failure(flags.Usage());
    return kExitProduced;
  }
  if (!flags.rest().empty()) {
    // Parsing stopped at the first argument that is no option: "-clamav
    // false" leaves "false" and all that follows unread.
    std::string ignored;
    for (const std::string& arg : flags.rest()) {
      if (!ignored.empty()) ignored += ' ';
      ignored += Printable(Quote(arg));
    }
    report.Warning("警告: 忽略了多余的参数: " + ignored +
                   "（选项须写在其他参数之前；开关的值请写成 -name=false）\n");
  }
  if (options.version) {
    report.Progress("vedevo " VEDEVO_VERSION "\n");
    return kExitProduced;
  }

  // The key from a file, so that it stands in no command line.
  if (!options.abuse_key_file.empty()) {
    if (!options.abuse_key.empty()) {
      report.Failure("-abuse-key 与 -abuse-key-file 只能给出一个\n");
      return kExitUsage;
    }
    dbfetch::Result<KeyFile> key = ReadKeyFile(options.abuse_key_file);
    if (!key.ok()) {
      report.Failure("读取 -abuse-key-file 失败: " + Printable(key.error()) + "\n");
      return kExitUsage;
    }
    // Read all the same, as ssh reads an open key after its warning; an
    // empty one is said where a key would be sent.
    const std::string shown = Printable(options.abuse_key_file);
    if (key.value().key.empty()) {
      if (options.mb && options.mb_mirror.empty()) {
        report.Warning("警告: -abuse-key-file " + shown + " 为空，MalwareBazaar 导出将不带 Auth-Key 下载\n");
      }
    } else if (KeyFileTooOpen(key.value(), static_cast<uint32_t>(geteuid()))) {
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", key.value().mode);
      report.Warning("警告: -abuse-key-file " + shown + " 的权限 " + mode +
                     " 过于开放（组或其他用户可以访问），建议 chmod 600\n");
    }
    options.abuse_key = std::move(key).value().key;
  }

  RunMetrics metrics;
  metrics.version = VEDEVO_VERSION;
  if (options.clamav) {
    for (const char* database : kClamAVDatabases) metrics.asked.insert(std::string(database) + ".cvd");
  }
  if (options.mb) {
    for (const ExportSource& e : kExportSources) metrics.asked.insert(e.output);
  }
  metrics.start_time = UnixNow();
  metrics.on_change = !options.on_change.empty();
  const auto started = std::chrono::steady_clock::now();
  int status = runWith(options, report, env, metrics);
  if (!options.metrics_file.empty()) {
    metrics.exit_status = status;
    metrics.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    writeMetrics(options.metrics_file, metrics, report);
  }
  return status;
}

}  // namespace vedevo
