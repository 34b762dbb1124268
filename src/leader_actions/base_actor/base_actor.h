// BaseActor: the toolkit object that every leader actor holds a pointer to.
// The worker makes two: one for the reconciliation actors and one for the
// observation actors, so setting the progress through any actor of a list
// sets it for the whole list. It holds no connection, credential or cache:
// every operation reads the replicated state afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent_state/state.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/result.h"
#include "leader_actions/base_actor/action_output.h"
#include "leader_actions/base_actor/parallel.h"

namespace grpc {
class Channel;
}
namespace merrow::state_manager {
class StateManager;
}

namespace merrow::base_actor {

using GrpcConn = std::shared_ptr<grpc::Channel>;

class BaseActor {
 public:
  BaseActor(base::LoggerPtr log, std::shared_ptr<state_manager::StateManager> stateManager, bool reconciliation)
      : Log(std::move(log)), StateManager(std::move(stateManager)), reconciliation_(reconciliation) {}

  // A copy of the replicated state.
  base::Result<agent_state::PublicState> GetState() const;

  void SetTimeProgressSoFar(uint8_t progress) { timeProgressSoFar_.store(progress); }
  uint8_t TimeProgressSoFar() const { return timeProgressSoFar_.load(); }

  // Stores "<progress prefix>: <message>" as the user log. A failure is
  // logged, not passed on.
  void LogToUser(const std::string& message);
  template <class... A>
  void LogToUserf(std::string_view format, const A&... a) {
    LogToUser(base::Sprintf(format, a...));
  }
  // Stores the developer error message. A failure is logged, not passed on.
  void LogToDeveloper(const std::string& message);

  // The text LogToUser stores for `message` at the current progress.
  std::string UserLogText(const std::string& message) const;

  // Dials the follower on `ip` and records in the replicated state whether
  // it was reachable (only the host's Available flag changes). The caller
  // owns the connection and drops it when its call is done.
  base::Result<GrpcConn> CreateAuthenticatedGrpcConnSetState(const std::string& ip);

  base::LoggerPtr Log;
  std::shared_ptr<state_manager::StateManager> StateManager;

 private:
  bool reconciliation_;
  std::atomic<uint8_t> timeProgressSoFar_{0};
};

}  // namespace merrow::base_actor
