#include "cmd/agent/signals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <mutex>

#include "base/detached.h"
#include "base/mutex.h"

namespace merrow::agent {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGABRT);
  return set;
}

base::Mutex g_mu;
std::shared_ptr<SignalQueue> g_queue GUARDED_BY(g_mu);

// Ends the process as `sig`'s default action does: default disposition,
// unblocked on this thread, raised at this thread.
[[noreturn]] void DieOf(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of all three ends the process
}

void SignalLoop() {
  const sigset_t set = StopSet();
  while (true) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::shared_ptr<SignalQueue> queue;
    {
      base::MutexLock l(g_mu);
      queue = g_queue;
    }
    if (!queue) DieOf(sig);
    queue->TrySend(sig);
  }
}

}  // namespace

std::shared_ptr<SignalQueue> NewSignalQueue() { return std::make_shared<SignalQueue>(1); }

void BlockStopSignals() {
  const sigset_t set = StopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalThread() {
  static std::once_flag once;
  std::call_once(once, [] { base::StartDetached("signals", nullptr, SignalLoop); });
}

void DeliverSignalsTo(std::shared_ptr<SignalQueue> queue) {
  base::MutexLock l(g_mu);
  g_queue = std::move(queue);
}

}  // namespace merrow::agent
