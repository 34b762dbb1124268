#include "leader_actions/base_actor/base_actor.h"

#include <grpcpp/channel.h>

#include <stdexcept>
#include <utility>

#include "grpctools/client.h"
#include "grpctools/leader_view.h"
#include "raft/raft_node.h"
#include "state_manager/state_manager.h"

namespace merrow::base_actor {

namespace {

// The leader as this agent's Raft node knows it, sent as "raft-id".
class RaftLeaderView final : public grpctools::LeaderView {
 public:
  explicit RaftLeaderView(raft::RaftNode& raft) : raft_(raft) {}
  std::string LeaderId() const override { return raft_.LeaderWithID().id; }

 private:
  raft::RaftNode& raft_;
};

}  // namespace

BaseActor::BaseActor(Parts parts)
    : Log(std::move(parts.log)),
      StateManager(std::move(parts.stateManager)),
      reconciliation_(parts.reconciliation),
      walk_(std::move(parts.walk)),
      clock_(parts.clock),
      sleeper_(parts.sleeper),
      resolve_(std::move(parts.resolve)),
      sinks_(std::move(parts.sinks)) {
  if (!StateManager || !walk_ || !sinks_ || !resolve_) {
    throw std::invalid_argument("a BaseActor needs its state manager, walk, sinks and resolver");
  }
}

base::Result<agent_state::PublicState> BaseActor::GetState() const { return StateManager->GetState(); }

std::string BaseActor::UserLogText(const std::string& message) const {
  const unsigned progress = TimeProgressSoFar();
  const std::string prefix = reconciliation_ ? base::Sprintf("[\U0001F54A\uFE0F Reconciliated %d%%]", progress)
                                             : base::Sprintf("[\U0001F440 Observed %d%%]", progress);
  return base::Sprintf("%s: %s", prefix, message);
}

void BaseActor::LogToUser(const std::string& message) {
  const std::string text = UserLogText(message);
  Log->Logf(reconciliation_ ? base::LogLevel::Info : base::LogLevel::Debug, "Setting user message: %s", text);
  if (base::Status st = StateManager->SetUserLog(text); !st.ok()) {
    Log->Errorf("Failed setting user message; reason: %v", st.error());
  }
}

void BaseActor::LogToDeveloper(const std::string& message) {
  Log->Infof("Setting developer message: %s", message);
  if (base::Status st = StateManager->SetDeveloperError(message); !st.ok()) {
    Log->Errorf("Failed setting developer message; reason: %v", st.error());
  }
}

base::Result<GrpcConn> BaseActor::CreateAuthenticatedGrpcConnSetState(const std::string& ip) {
  auto view = std::make_shared<RaftLeaderView>(StateManager->Raft());
  base::Result<grpctools::GrpcConn> conn = grpctools::CreateAuthenticatedGrpcConn(ip, view);
  // Only the flag is written: a whole record read earlier would put back
  // versions or start times that another writer changed in between.
  base::Status recorded = StateManager->SetAgentAvailable(ip, conn.ok());
  if (recorded.ok()) {
    if (!conn.ok()) return conn.error();
    return *conn;
  }
  // Dropping the last copy of the channel closes it.
  base::Error err = base::Errorf("failed to set state for infos on merrow '%s'; reason: %w", ip, recorded.error());
  if (!conn.ok()) {
    return base::Errorf("%v; initial error: failed creating gRPC connection; reason: %w", err, conn.error());
  }
  return err;
}

}  // namespace merrow::base_actor
