#include "cmd/agent/leadership.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/detached.h"
#include "base/format.h"
#include "base/stacktrace.h"
#include "raft/new_raft.h"
#include "raft_api/raft_api.h"

namespace merrow::agent {
namespace {

using StoppedToken = base::Channel<bool>;

// How often the loop's own waits look for a stop signal.
constexpr base::Duration kSignalCheck = std::chrono::milliseconds(100);

class NodeLoopRaft : public LoopRaft {
 public:
  NodeLoopRaft(raft::RaftNode& node, base::LoggerPtr log, std::string ownId, const base::Clock& clock,
               base::Sleeper& sleeper)
      : node_(node), log_(std::move(log)), own_id_(std::move(ownId)), clock_(clock), sleeper_(sleeper) {}
  raft::LeaderInfo LeaderWithID() override { return node_.LeaderWithID(); }
  base::Channel<bool>& LeaderCh() override { return node_.LeaderCh(); }
  base::Result<std::vector<raft::Server>> GetConfiguration() override { return node_.GetConfiguration(); }
  base::Duration ElectionTimeout() override {
    return std::chrono::milliseconds(node_.LibrarySettings().election_ms);
  }
  void RequestLeave(bool fullyRemove) override {
    raft_api::RequestLeaveCluster(log_, node_, own_id_, fullyRemove, clock_, sleeper_);
  }
  base::Status WaitToLeave(bool fullyRemove, base::Duration limit) override {
    return raft::WaitToLeaveCluster(base::Context::WithTimeout(base::Context::Background(), limit), node_, own_id_,
                                    fullyRemove);
  }

 private:
  raft::RaftNode& node_;
  base::LoggerPtr log_;
  std::string own_id_;
  const base::Clock& clock_;
  base::Sleeper& sleeper_;
};

void WorkerThread(std::shared_ptr<Worker> worker, std::shared_ptr<InterruptQueue> interrupt,
                  std::shared_ptr<StoppedToken> stopped, std::shared_ptr<SignalQueue> signals,
                  base::LoggerPtr log) {
  try {
    base::Status st = worker->Run(interrupt);
    if (!st.ok()) {
      log->Errorf("Failed running the reconciliation worker; reason: %v", st.error());
    } else {
      log->Warnf("The reconciliation worker has stopped");
    }
    stopped->Send(true);
  } catch (...) {
    const std::string what = base::ExceptionText(std::current_exception());
    stopped->Send(true);
    log->Errorf(
        "Caught a panic in worker.Run(); making sure we are not returning with exit code 0;\nrecovery: "
        "%s\nstacktrace:\n%s",
        what, base::StackTrace());
    signals->Send(SIGABRT);
  }
}

}  // namespace

std::unique_ptr<LoopRaft> NewLoopRaft(raft::RaftNode& node, base::LoggerPtr log, std::string ownId,
                                      const base::Clock& clock, base::Sleeper& sleeper) {
  return std::make_unique<NodeLoopRaft>(node, std::move(log), std::move(ownId), clock, sleeper);
}

int RunLeadershipLoop(const LoopParts& p, int exitCode) {
  const base::LoggerPtr& log = p.log;
  auto stopped = std::make_shared<StoppedToken>(1);
  stopped->TrySend(true);
  std::shared_ptr<InterruptQueue> interrupt;  // the current term's; none before the first win
  auto askWorkerToStop = [&] {
    if (interrupt) interrupt->TrySend(true);  // a pending request is enough
  };

  auto fatal = [&] { return p.fatalStop && p.fatalStop(); };
  // A stop signal, without waiting; a fatal stop counts as SIGABRT.
  auto takeSignal = [&]() -> std::optional<int> {
    if (std::optional<int> sig = p.signals->TryReceive()) return sig;
    if (fatal()) return SIGABRT;
    return std::nullopt;
  };
  // The loop's own waits (the pause after a win, the retry of
  // setLeaderInfo, the previous worker's end) keep reading signals, so that
  // a stop takes effect within a fraction of a second whatever the worker
  // is doing.
  auto pauseWatchingSignals = [&](base::Duration d) -> std::optional<int> {
    while (true) {
      if (std::optional<int> sig = takeSignal()) return sig;
      if (d <= base::Duration::zero()) return std::nullopt;
      const base::Duration step = std::min<base::Duration>(d, kSignalCheck);
      p.sleeper->Sleep(step);
      d -= step;
    }
  };
  auto stopFor = [&](int sig) {
    if (sig == SIGABRT || fatal()) exitCode = 1;
    log->Warnf("Received signal '%s', shutting down with return code %d", SignalName(sig), exitCode);
    askWorkerToStop();
    return exitCode;
  };

  log->Infof("Starting to subscribe to leader elections in order to start leader actions if elected");
  while (true) {
    const raft::LeaderInfo leader = p.raft->LeaderWithID();
    log->Debugf("Current leader id: %v; Leader address: %v", leader.id, leader.address);

    // The first of: a signal, a leadership change, the end of the pass.
    const base::TimePoint end = std::chrono::steady_clock::now() + p.pass;
    std::optional<int> sig;
    std::optional<bool> won;
    while (true) {
      if ((sig = takeSignal())) break;
      if ((won = p.raft->LeaderCh().TryReceive())) break;
      const base::Duration left = end - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero()) break;
      if ((sig = p.signals->ReceiveFor(std::min<base::Duration>(left, std::chrono::milliseconds(20))))) break;
    }

    if (sig) return stopFor(*sig);
    if (!won) continue;
    if (!*won) {
      log->Warnf("We have lost the Raft leadership");
      askWorkerToStop();
      continue;
    }

    log->Infof("We have won the Raft leadership. Sleeping a bit to make sure any ex-leader has stopped acting.");
    // Raft keeps only the newest change for us, so a loss and a win while
    // this thread paused or waited arrive as one win. The worker of the
    // term that ended unseen is stopped as the loss would have stopped it;
    // otherwise the wait for its token below would never end.
    askWorkerToStop();
    while (true) {
      base::Status st = p.setLeaderInfo();
      if (st.ok()) {
        if ((sig = pauseWatchingSignals(p.pauseAfterWin))) return stopFor(*sig);
        // The worker of an earlier term has ended.
        while (!stopped->ReceiveFor(kSignalCheck)) {
          if ((sig = takeSignal())) return stopFor(*sig);
        }
        interrupt = std::make_shared<InterruptQueue>(1);
        base::StartDetached("worker", log, [worker = p.worker, interrupt, stopped, signals = p.signals, log] {
          WorkerThread(worker, interrupt, stopped, signals, log);
        });
        break;
      }
      log->Errorf("Failed setting Raft user log; reason: %v", st.error());
      // A state machine that has stopped applying entries fails every
      // write: give up, so that the next pass stops the agent.
      if (fatal() || p.raft->LeaderWithID().id != p.ownId) break;
      if ((sig = pauseWatchingSignals(p.retrySetLeaderInfo))) return stopFor(*sig);
    }
  }
}

void LeaveRaftGroup(const base::LoggerPtr& log, LoopRaft& raft, const std::string& ownId, int exitCode,
                    base::Sleeper& sleeper) {
  const base::Duration electionTimeout = raft.ElectionTimeout();
  const bool fullyRemove = exitCode == 0;
  log->Infof("Starting to inform the Raft cluster that we are leaving (permanently/temporarily)");
  if (fullyRemove) {
    if (raft.LeaderWithID().id == ownId) {
      const base::Duration pause = 5 * electionTimeout;
      log->Infof("We are leader; sleeping %s in case this is a cluster stop", base::FormatDuration(pause));
      sleeper.Sleep(pause);
    }
    auto configuration = raft.GetConfiguration();
    if (!configuration.ok()) {
      log->Errorf("Failed to get Raft configuration; reason: %v", configuration.error());
      raft.RequestLeave(true);
      return;
    }
    if (configuration->size() < 2) {
      log->Infof("There are less than 2 peers in the cluster, so we will not leave it");
      return;
    }
    log->Infof("There is more than 1 peer in the cluster, so it is okay to leave it");
  }
  raft.RequestLeave(fullyRemove);
  log->Infof("Waiting now to make sure our Raft configuration is updated");
  base::Status st = raft.WaitToLeave(fullyRemove, std::chrono::seconds(5));
  if (!st.ok()) {
    log->Errorf("failed checking whether we are still in the node cluster; reason: %v", st.error());
  } else {
    log->Infof("Successfully received a Raft configuration where we have left the cluster");
  }
}

}  // namespace merrow::agent
