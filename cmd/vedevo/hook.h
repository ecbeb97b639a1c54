// The command of -on-change: run once after a run that changed files of the
// output directory, so that an upload happens only when there is something
// new to upload. It runs as "/bin/sh -c COMMAND vedevo NAME..." in the
// directory, with the changed base names as its positional parameters
// (a name may hold any byte but '/' and NUL, so they travel as arguments,
// never as text to split), in a process group of its own that a time limit
// or an interrupt ends whole, and that ends with the hook: what it leaves
// running in the background does not outlive it (nor the run's lock). A job
// meant to outlive the run leaves the group itself (setsid, systemd-run).
#ifndef VEDEVO_CMD_VEDEVO_HOOK_H_
#define VEDEVO_CMD_VEDEVO_HOOK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/dbfetch/result.h"

namespace vedevo {

// The environment variable that holds the output directory's absolute path.
inline constexpr char kHookDirectoryVariable[] = "VEDEVO_OUT";

// How long a hook that is asked to end (SIGTERM to its group) has before
// its group is killed (SIGKILL).
inline constexpr int64_t kHookGraceSeconds = 5;

// How a hook ended.
struct HookEnd {
  enum Kind {
    kExited,       // by itself: `status` holds its exit status, 128 + N when
                   // signal N ended it, as shells report it
    kTimedOut,     // it ran past the time limit, and its group was ended
    kInterrupted,  // a terminating signal came to this process (see
                   // interrupt.h) before or while it ran; its group, if it
                   // had started, was ended
  };
  Kind kind = kExited;
  int status = 0;
};

// Runs `command` as above in the directory `dir`, with standard input from
// /dev/null, standard output and error shared with this process, no other
// descriptor of ours, the environment of this process with
// kHookDirectoryVariable set to the absolute path of `dir`, and the signal
// mask and dispositions of a fresh process. Waits until it ends; after
// `timeout_seconds` (zero or less: no limit), or once a terminating signal
// is taken, its process group is sent SIGTERM, and SIGKILL
// kHookGraceSeconds later; so is what is left of the group when the shell
// has ended, and the call returns once the group is empty (what is killed
// is given kHookGraceSeconds more to go). The shell's own exit status is
// the one returned, whatever became of the rest. Call it from the main
// thread, with no other thread left that takes signals. Fails, with
// nothing started, with "realpath DIR: reason" or "spawn /bin/sh: reason"
// (a directory that cannot be entered, arguments too long, no shell).
dbfetch::Result<HookEnd> RunHook(const std::string& command, const std::string& dir,
                                 const std::vector<std::string>& names, int64_t timeout_seconds);

// The names a hook is handed: those still `pending` from earlier runs, in
// their order, then those of `changed` not among them, each name once. Past
// `max` names the oldest are dropped, and `*dropped` says how many.
std::vector<std::string> NamesToHandOn(const std::vector<std::string>& pending,
                                       const std::vector<std::string>& changed, size_t max, size_t* dropped);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_HOOK_H_
