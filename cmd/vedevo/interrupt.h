// Interrupts: SIGINT, SIGTERM and SIGHUP end a run at the next safe point
// instead of at once. The handler only records the signal (it allocates
// nothing and takes no lock, so it is safe whatever the process was doing);
// the run sees it, stops its transfer, removes what it was writing, writes
// its metrics, and the command then ends by that signal. A second signal
// of the same kind ends the process at once: what a commit leaves is
// finished by the next run.
#ifndef VEDEVO_CMD_VEDEVO_INTERRUPT_H_
#define VEDEVO_CMD_VEDEVO_INTERRUPT_H_

#include <signal.h>

#include <string>

namespace vedevo {

// Installs the handler for SIGINT, SIGTERM and SIGHUP.
void InstallInterruptHandlers();

// The signal that asked the run to end, or 0.
int InterruptSignal();

// "被 SIGTERM 中断": why a transfer or a read stopped early.
std::string InterruptedText();

// The exit status of a run ended by `signal`, as shells report it: 128 + N.
inline int InterruptedExitStatus(int signal) { return 128 + signal; }

// While one of these lives, the terminating signals are held off on this
// thread: a commit runs to its end, and a signal that came meanwhile is
// acted on right after. A thread started meanwhile holds them off for good,
// so that only the main thread takes them.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_INTERRUPT_H_
