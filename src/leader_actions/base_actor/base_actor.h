// BaseActor: the toolkit object that every leader actor holds a pointer to.
// The worker makes two: one for the reconciliation actors and one for the
// observation actors, so setting the progress through any actor of a list
// sets it for the whole list. It holds no connection, credential or cache:
// every operation reads the replicated state afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_state/state.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/result.h"
#include "leader_actions/base_actor/action_output.h"
#include "leader_actions/base_actor/parallel.h"

namespace grpc {
class Channel;
}
namespace fa_v1 {
class VmData;
}
namespace merrow::state_manager {
class StateManager;
}

namespace merrow::base_actor {

using GrpcConn = std::shared_ptr<grpc::Channel>;

// The polls below fan out over hosts on tasks that may outlive the call
// (a version poll returns at the first failing host): they keep the object
// alive through shared_from_this, so an object that polls must be owned by a
// shared_ptr.
class BaseActor : public std::enable_shared_from_this<BaseActor> {
 public:
  BaseActor(base::LoggerPtr log, std::shared_ptr<state_manager::StateManager> stateManager, bool reconciliation)
      : Log(std::move(log)), StateManager(std::move(stateManager)), reconciliation_(reconciliation) {}

  // The clock that measures the polls' overall limits and the sleeper of
  // their retry pauses (default: the process's). Both must outlive every
  // poll. Set before the first poll; the remote calls themselves stay bound
  // by real-time limits.
  void SetTime(base::Clock* clock, base::Sleeper* sleeper) {
    clock_ = clock;
    sleeper_ = sleeper;
  }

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

  // ---- agent, version and host polls (polls.cpp) ----
  //
  // Every host is asked over its own connection, on its own task, and every
  // dial records the host's reachability. The overall limits depend on the
  // reconciliation state: while it is set and is not
  // WORKING_TOWARDS_DESIRED_STATE (the leader idles) they are short (agent
  // poll 30 s, version poll 180 s), otherwise long (120 s, 600 s).

  // Asks every known agent (the hosts of MerrowInfoPerIp, then
  // AllAvailableIps, each once) for its versions and running-since value,
  // retrying 5 s apart until the overall limit. A host that never answers is
  // given its stored record with Available false; the poll itself fails only
  // when the state cannot be read.
  base::Result<agent_state::MerrowInfoPerIp> PollAllAgentsInfo();
  // PollAllAgentsInfo merged over the stored MerrowInfoPerIp and stored.
  base::Status PollAndUpdateAllAgentsInfo();
  // Stores a fresh agent poll, then fails when more than `allowedBehind`
  // agents are unavailable or off the desired agent version or running-since
  // value.
  base::Status AssertAllAgentInfos(int allowedBehind);
  // The installed database version of each host, asked once each; any host
  // that fails fails the whole poll.
  base::Result<std::map<std::string, std::string>> GetVireloVersions(const std::vector<std::string>& ips);
  // Pings every host of AllAvailableIps, 5 s apart, until each answers or
  // 600 s have passed; an answer marks the host available.
  base::Status AssertDesiredVmsAvailability();
  // Asks each host once for its agent information and stores every answer,
  // an unreachable host as its stored record with Available false.
  base::Status UpdateAgentInfos(const std::vector<std::string>& ips);
  // Memory and CPU figures of each distinct non-empty host.
  base::Result<std::map<std::string, ::fa_v1::VmData>> GetVmData(const std::vector<std::string>& ips);
  // The desired TotalMemoryConfig, as it is.
  base::Result<std::optional<std::string>> GetNewTotalMemoryConfig(const agent_state::IniFile& ini,
                                                                   const agent_state::DesiredState& desired) const;

  // ---- slot states (slot_states.cpp) ----

  // Asks the usable management servers, started ones first, one after
  // another until one answers, for the status of every node it knows, and
  // replaces the stored slot live information with the answer. Succeeds
  // without asking anyone when there is no config.ini or no usable
  // management server. On any failure the stored information stays.
  base::Status CheckAllSlotStates();

  // ---- software installation (software.cpp) ----
  //
  // A follower installs a version under its per-product mutex and reports
  // success; only then is the host's installed version recorded (under
  // state-transformation test mode it is recorded without any call). Nothing
  // is restarted. A fan-out that fails early cancels nothing: a host that
  // finishes afterwards still records its version.

  // Installs the agent `version` from `downloadLink` on every host at once:
  // 900 s for the whole fan-out, 840 s for each host's call.
  base::Status InstallNewAgentParallel(const std::vector<std::string>& ips, const std::string& downloadLink,
                                       const std::string& version);
  // Installs the database `version` from `downloadLink` on every host: at once
  // (6000 s for the fan-out, 1800 s per call), or host by host (1800 s per
  // call, no overall limit, the first failure ends the walk) in the container
  // test mode when the hosts are not detached. Logs its duration on every
  // way out.
  base::Status InstallNewVireloAll(const std::vector<std::string>& ips, const std::string& downloadLink,
                                   const std::string& version);

  // ---- post-init of new hosts (post_init.cpp) ----

  // Runs the platform join on each host of GetIpsToRunPostInit, one after
  // another with a pause of 3 s after each (none when detached); the first
  // failure ends the walk and is returned unchanged. Nothing to do: no
  // message, no call.
  base::Status PostInitNewNodesToBrimlakeCluster();
  // Asks `ip` to join the platform whose head node is `headNodeIp` (600 s
  // within `ctx`) and records that it did. An empty head-node address does
  // nothing and succeeds.
  base::Status BrimlakePostInit(const base::ContextPtr& ctx, const std::string& ip, const std::string& headNodeIp,
                                const std::string& searchDomain);

  // ---- second looks at hosts recorded unavailable (second_look.cpp) ----
  //
  // One dropped connection marks a host unavailable; before a decision that
  // would give such a host up, these ask it again.

  // Pings each host, all at once, 5 s apart until it answers or `within` has
  // passed; an answer records the host available. Returns the hosts that
  // answered, in input order. Under state-transformation test mode nobody is
  // asked and nothing answers.
  std::vector<std::string> PingAgain(const std::vector<std::string>& ips, base::Duration within);
  // The installed database version of each host, asked once each and all at
  // once within the version poll's limit; a host that fails is logged and
  // left out of the answer instead of failing the others.
  std::map<std::string, std::string> GetVireloVersionsOfEach(const std::vector<std::string>& ips);

  base::Clock& Clock() const { return *clock_; }
  base::Sleeper& Sleeper() const { return *sleeper_; }

  base::LoggerPtr Log;
  std::shared_ptr<state_manager::StateManager> StateManager;

 private:
  bool reconciliation_;
  std::atomic<uint8_t> timeProgressSoFar_{0};
  base::Clock* clock_ = &base::RealClock();
  base::Sleeper* sleeper_ = &base::RealSleeper();
};

}  // namespace merrow::base_actor
