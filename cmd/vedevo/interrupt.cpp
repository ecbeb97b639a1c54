#include "cmd/vedevo/interrupt.h"

#include <pthread.h>

#include <csignal>

namespace vedevo {
namespace {

volatile sig_atomic_t interrupt_signal = 0;

constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t terminatingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTerminating) sigaddset(&set, signal);
  return set;
}

// Async-signal-safe: a store and sigaction only.
void onTerminate(int signal) {
  interrupt_signal = signal;
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action = {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  // Reads and writes go on; waits on the network (poll) end early all the
  // same, so the signal is seen within one turn of the transfer loop.
  action.sa_flags = SA_RESTART;
  for (int signal : kTerminating) sigaction(signal, &action, nullptr);
}

int InterruptSignal() { return interrupt_signal; }

std::string InterruptedText() {
  switch (interrupt_signal) {
    case SIGINT:
      return "被 SIGINT 中断";
    case SIGTERM:
      return "被 SIGTERM 中断";
    case SIGHUP:
      return "被 SIGHUP 中断";
    default:
      return "被信号 " + std::to_string(interrupt_signal) + " 中断";
  }
}

InterruptsHeld::InterruptsHeld() {
  sigset_t set = terminatingSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptsHeld::~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void BlockInterruptsOnThisThread() {
  sigset_t set = terminatingSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SetInterruptForTesting(int signal) { interrupt_signal = signal; }

}  // namespace vedevo
