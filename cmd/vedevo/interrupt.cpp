#include "cmd/vedevo/interrupt.h"

#include <pthread.h>

#include <atomic>
#include <csignal>

namespace vedevo {
namespace {

// Read by other threads too (a transfer's progress check on the .sign
// lookup's thread): an atomic that needs no lock, so the handler may set it.
std::atomic<int> interrupt_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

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

int InterruptSignal() { return interrupt_signal.load(); }

std::string InterruptedText() {
  const int signal = interrupt_signal.load();
  switch (signal) {
    case SIGINT:
      return "被 SIGINT 中断";
    case SIGTERM:
      return "被 SIGTERM 中断";
    case SIGHUP:
      return "被 SIGHUP 中断";
    default:
      return "被信号 " + std::to_string(signal) + " 中断";
  }
}

InterruptsHeld::InterruptsHeld() {
  sigset_t set = terminatingSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptsHeld::~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace vedevo
