#include "leader_actions/reconciliation_actions/agent_restart_actor.h"

#include <algorithm>

#include "base/format.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"
#include "utils/timer_log.h"

namespace merrow::reconciliation_actions {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kStopAgentCallLimit = 60s;
constexpr base::Duration kSuffrageCheckPause = 1s;
constexpr base::Duration kDemotionLimit = 15s;
constexpr base::Duration kMissedHeartbeatLimit = 15s;
constexpr base::Duration kResumedHeartbeatsLimit = 30s;
constexpr base::Duration kPromotionLimit = 30s;
// Lets this agent's own abort begin before the worker could pick the next
// actor.
constexpr base::Duration kOwnAbortPause = 2s;

base_actor::ActionOutput AgentRestartFailed(base::Error err) { return {"", std::move(err)}; }

void AppendOnce(std::vector<std::string>& into, const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    if (std::find(into.begin(), into.end(), host) == into.end()) into.push_back(host);
  }
}

}  // namespace

bool RollingRestartAgentActor::IsActionRequired(const agent_state::PublicState& state) {
  return state.IsAgentRollingRestartRequired();
}

raft::PeerWatch& RollingRestartAgentActor::Peers() {
  if (!peers_) peers_ = raft::NewPeerWatch(Base().StateManager->Raft());
  return *peers_;
}

base_actor::ActionOutput RollingRestartAgentActor::PerformAction() {
  base_actor::BaseActor& base = Base();
  base.LogToUser("Starting a rolling restart of the merrow");
  base::Result<agent_state::PublicState> state = base.GetState();
  if (!state.ok()) return AgentRestartFailed(base::Errorf("failed to get state; reason: %w", state.error()));
  if (!state->DesiredState) {
    return AgentRestartFailed(base::Error("cannot restart the agents: there is no desired state"));
  }
  base.LogToUserf("Starting a rolling restart on new hosts to desired merrow version '%s' and running since %d",
                  state->DesiredState->MerrowVersion, state->DesiredState->MerrowRunningSince);

  if (base::Status st = base.PollAndUpdateAllAgentsInfo(); !st.ok()) return AgentRestartFailed(st.error());
  // Everything below works on the state as the poll left it.
  state = base.GetState();
  if (!state.ok()) return AgentRestartFailed(base::Errorf("failed to get state; reason: %w", state.error()));
  if (!state->DesiredState) {
    return AgentRestartFailed(base::Error("cannot restart the agents: there is no desired state"));
  }
  const agent_state::DesiredState& desired = *state->DesiredState;
  const std::string& version = desired.MerrowVersion;
  const agent_state::LogicalClock runningSince = desired.MerrowRunningSince;
  const agent_state::MerrowInfoPerIp infos =
      state->InternalState && state->InternalState->MerrowInfoPerIp ? *state->InternalState->MerrowInfoPerIp
                                                                     : agent_state::MerrowInfoPerIp{};

  const agent_state::MerrowInfoPerIp unavailable = infos.FilterAvailability(false);
  if (!unavailable.empty()) {
    base.Log->Warnf("Agent hosts that are currently not available: %v; we are still continuing though", unavailable);
  }
  std::vector<std::string> externalDown;
  if (desired.ExternallyManagedNodes) {
    for (const agent_state::VireloNode& node : *desired.ExternallyManagedNodes) {
      if (node.Ip.empty() || unavailable.find(node.Ip) == unavailable.end()) continue;
      AppendOnce(externalDown, {node.Ip});
    }
  }
  if (!externalDown.empty()) {
    return AgentRestartFailed(base::Errorf("the following externally managed hosts are not available: %v",
                                           unavailable.FilterIps(externalDown)));
  }

  const agent_state::MerrowInfoPerIp available = infos.FilterAvailability(true);
  base.Log->Infof("Agent info for available agents: %v", available);
  if (!state->IsAgentRollingRestartRequired()) {
    return {"All merrow installations are at the desired state, so there is no need for any agent restarts",
            std::nullopt};
  }
  base.Log->Infof("We need to restart some of the merrows to reach the desired state");

  const agent_state::MerrowInfoPerIp wrongInstalled = available.ExcludeInstalledVersion(version);
  base.Log->Infof("The following agents have the wrong version installed: %v", wrongInstalled);
  if (base::Status st = base.InstallNewAgentParallel(wrongInstalled.GetIps(), desired.MerrowDownloadLink, version);
      !st.ok()) {
    return AgentRestartFailed(st.error());
  }

  // An unavailable agent cannot be stopped: its dial would fail the action
  // on every walk and keep the later actors, the replacement of its host
  // among them, from ever running. It is restarted once it is back, or its
  // host is replaced.
  const std::vector<std::string> unavailableBefore = unavailable.GetIpsStartedBefore(runningSince);
  if (!unavailableBefore.empty()) {
    base.Log->Warnf(
        "The following agents were started before %d but are not available, so they are left out of this restart "
        "until they are back: %v",
        runningSince, unavailableBefore);
  }
  const std::vector<std::string> startedBefore = available.GetIpsStartedBefore(runningSince);
  base.Log->Infof("The following agents need a restart because they were started before %d: %v", runningSince,
                  startedBefore);
  const std::vector<std::string> wrongRunning = available.ExcludeRunningVersion(version).GetIps();
  base.Log->Infof("The following agents need a restart because they are running the wrong version: %v",
                  wrongRunning);
  std::vector<std::string> restartSet;
  AppendOnce(restartSet, startedBefore);
  AppendOnce(restartSet, wrongRunning);
  base.Log->Infof("Sum of agents that need a restart: %v", restartSet);

  const std::string ownHost = configuration::GetString(configuration::AGENT_HOSTNAME);
  base.Log->Infof("Checking whether any of the hosts to be restarted matches our hostname '%s'", ownHost);
  std::vector<std::string> otherHosts;
  bool restartSelf = false;
  for (const std::string& host : restartSet) {
    if (host == ownHost) {
      restartSelf = true;
    } else {
      otherHosts.push_back(host);
    }
  }
  base.Log->Warnf("The leader (this node) will have to be restarted: %v", restartSelf);

  // Every restarted agent runs since the desired state's Id from then on.
  if (!otherHosts.empty()) {
    if (base::Status st = restartAgentSerially(otherHosts, desired.Id); !st.ok()) {
      return AgentRestartFailed(st.error());
    }
    const int allowedBehind = static_cast<int>(unavailable.size()) + (restartSelf ? 1 : 0);
    if (base::Status st = base.AssertAllAgentInfos(allowedBehind); !st.ok()) return AgentRestartFailed(st.error());
    std::string done = base::Sprintf("Successfully restarted agents on hosts %v to version %s and running since %d",
                                     otherHosts, version, runningSince);
    if (!restartSelf) return {done, std::nullopt};
    base.Log->Infof("%s", done);
  } else if (!restartSelf) {
    return {base::Sprintf("Successfully installed merrow version %s on hosts %v; no agent needed a restart", version,
                          wrongInstalled.GetIps()),
            std::nullopt};
  }

  base.Log->Infof("Now restarting self");
  if (base::Status st = restartAgentSerially({ownHost}, desired.Id); !st.ok()) return AgentRestartFailed(st.error());
  if (!configuration::IsUnitTest()) {
    base.Log->Infof(
        "Waiting a bit for the abort signal to run, so we don't start with the next reconciliation action...");
    base.Sleeper().Sleep(kOwnAbortPause);
  }
  return {base::Sprintf(
              "Successfully stopped self to move to version %s and running since %d; expecting to fail anytime soon now",
              version, runningSince),
          std::nullopt};
}

base::Status RollingRestartAgentActor::restartAgentSerially(const std::vector<std::string>& hosts,
                                                            agent_state::LogicalClock runningSince) {
  utils::TimerLog timing(Base().Log, base::Sprintf("Restarting %d agents", hosts.size()), Base().Clock());
  Base().LogToUserf("Serially restarting merrow on hosts %v", hosts);
  for (const std::string& host : hosts) {
    MERROW_RETURN_IF_ERROR(restartAndObserveAgent(host, runningSince));
  }
  return base::Ok();
}

base::Status RollingRestartAgentActor::restartAndObserveAgent(const std::string& host,
                                                              agent_state::LogicalClock runningSince) {
  base_actor::BaseActor& base = Base();
  base.Log->Infof("Requesting agent on host '%s' to stop", host);
  const bool unitTest = configuration::IsUnitTest();
  // Watched before the stop is sent, so that no sign of it can be missed;
  // the watch ends with this call, on every way out.
  std::unique_ptr<raft::PeerHeartbeats> heartbeats;
  if (!unitTest) heartbeats = Peers().WatchHeartbeats(host);
  MERROW_RETURN_IF_ERROR(stopAgent(host, runningSince));
  if (unitTest) return base::Ok();

  const base::TimePoint start = base.Clock().Now();
  const base::Status observed = [&]() -> base::Status {
    MERROW_RETURN_IF_ERROR(
        awaitSuffrage(host, false, kDemotionLimit, "waiting for peer to be demoted to non-voter timed out"));
    base.Log->Infof("Observed that peer was demoted to non-voter");
    if (!heartbeats->AwaitFailed(kMissedHeartbeatLimit)) {
      return base::Error("waiting for peer to miss a heartbeat timed out");
    }
    base.Log->Infof("Observed that follower missed heartbeats");
    if (!heartbeats->AwaitResumed(kResumedHeartbeatsLimit)) {
      return base::Error("waiting for peer to resume heartbeats timed out");
    }
    base.Log->Infof("Observed that follower resumed heartbeats");
    MERROW_RETURN_IF_ERROR(
        awaitSuffrage(host, true, kPromotionLimit, "waiting for peer to be promoted to voter timed out"));
    base.Log->Infof("Observed that peer was promoted to voter again");
    return base::Ok();
  }();
  if (!observed.ok()) {
    // The returned text does not say which agent was lost; the operator
    // needs to know which host to look at.
    base.Log->Errorf("The agent on host '%s' was stopped for its restart and has not come back; reason: %v", host,
                     observed.error());
    return observed;
  }
  base.Log->Infof("Agent reconnected successfully after %s", base::FormatDuration(base.Clock().Now() - start));
  return base::Ok();
}

base::Status RollingRestartAgentActor::awaitSuffrage(const std::string& host, bool voter, base::Duration limit,
                                                     const char* timedOut) {
  const base::TimePoint deadline = Base().Clock().Now() + limit;
  while (true) {
    Base().Sleeper().Sleep(kSuffrageCheckPause);
    if (Base().Clock().Now() >= deadline) return base::Error(timedOut);
    base::Result<bool> isVoter = Peers().IsNodeVoter(host);
    if (!isVoter.ok()) return isVoter.error();
    if (*isVoter == voter) return base::Ok();
  }
}

base::Status RollingRestartAgentActor::stopAgent(const std::string& host, agent_state::LogicalClock runningSince) {
  base_actor::BaseActor& base = Base();
  base.Log->Debugf("Sending request to stop agent on host '%s'", host);
  if (configuration::IsStateTransformationTest()) return base::Ok();
  ::fa_v1::StopAgentParams params;
  params.set_runningsince(runningSince);
  base::Result<::fa_v1::GenericReply> reply = base_actor::CallFollower<fa_v1::ClusterClient>(
      base, host, base.Walk(), kStopAgentCallLimit,
      [&](fa_v1::ClusterClient& c, const base::ContextPtr& limit) { return c.StopAgent(limit, params); });
  if (!reply.ok()) return reply.error();
  base.Log->Infof("Message from host '%s': %s", host, reply->message());
  return base::Ok();
}

}  // namespace merrow::reconciliation_actions
