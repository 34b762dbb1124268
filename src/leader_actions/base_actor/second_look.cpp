// Second looks at hosts recorded unavailable, before a decision gives them up.
#include <algorithm>

#include "base/mutex.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kPingAgainPause = 5s;

// What the per-host tasks found, under one lock.
struct SecondLookFindings {
  base::Mutex mu;
  std::map<std::string, std::string> found GUARDED_BY(mu);

  void Set(const std::string& ip, std::string value) {
    base::MutexLock l(mu);
    found[ip] = std::move(value);
  }
  std::map<std::string, std::string> Copy() {
    base::MutexLock l(mu);
    return found;
  }
};

base::Status PingOnceMore(BaseActor& actor, const std::string& ip, const base::ContextPtr& ctx) {
  base::Result<::fa_v1::GenericReply> reply = CallFollower<fa_v1::ClusterClient>(
      actor, ip, ctx, std::nullopt, [](fa_v1::ClusterClient& c, const base::ContextPtr& limit) { return c.Ping(limit, {}); });
  if (!reply.ok()) return reply.error();
  return actor.StateManager->SetAgentAvailable(ip, true);
}

}  // namespace

std::vector<std::string> BaseActor::PingAgain(const std::vector<std::string>& ips, base::Duration within) {
  if (ips.empty() || configuration::IsStateTransformationTest()) return {};
  const base::ContextPtr limit = base::Context::WithTimeout(Walk(), within);
  const base::TimePoint deadline = Clock().Now() + within;
  auto findings = std::make_shared<SecondLookFindings>();
  // No overall wait: every host gives up at the limit on its own.
  base::Status st = FanOut(*this, ips, Walk(), [findings, limit, deadline](BaseActor& self, const std::string& ip) {
    for (int attempt = 0;; ++attempt) {
      base::Status pinged = PingOnceMore(self, ip, limit);
      if (pinged.ok()) {
        self.Log->Infof("Host '%s' recorded unavailable answered again on attempt %d", ip, attempt);
        findings->Set(ip, "");
        break;
      }
      if (limit->Done() || self.Clock().Now() >= deadline) {
        self.Log->Warnf("Host '%s' recorded unavailable did not answer again; reason: %v", ip, pinged.error());
        break;
      }
      self.Sleeper().Sleep(kPingAgainPause, limit.get());
    }
    return base::Ok();
  });
  if (!st.ok()) Log->Errorf("failed pinging hosts recorded unavailable; reason: %v", st.error());
  const std::map<std::string, std::string> answered = findings->Copy();
  std::vector<std::string> out;
  for (const std::string& ip : ips) {
    if (answered.contains(ip) && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

std::map<std::string, std::string> BaseActor::GetVireloVersionsOfEach(const std::vector<std::string>& ips) {
  if (ips.empty()) return {};
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) {
    Log->Errorf("Not asking hosts %v for their Virelo version; failed to get state; reason: %v", ips, state.error());
    return {};
  }
  if (configuration::IsStateTransformationTest()) {
    std::map<std::string, std::string> out;
    for (const std::string& ip : ips) out[ip] = state->DesiredState ? state->DesiredState->VireloVersion : "";
    return out;
  }
  const bool idling = state->ReconciliationState && *state->ReconciliationState !=
                                                        agent_state::ReconciliationState::WORKING_TOWARDS_DESIRED_STATE;
  const base::ContextPtr limit = base::Context::WithTimeout(Walk(), idling ? 180s : 600s);
  auto findings = std::make_shared<SecondLookFindings>();
  base::Status st = FanOut(*this, ips, limit, [findings, limit](BaseActor& self, const std::string& ip) {
    base::Result<::fa_v1::GetSoftwareVersionReply> reply = CallFollower<fa_v1::ClusterClient>(
        self, ip, limit, std::nullopt,
        [](fa_v1::ClusterClient& c, const base::ContextPtr& call) { return c.GetVireloVersionInstalled(call, {}); });
    if (reply.ok()) {
      self.Log->Debugf("Found Virelo version '%s' on host '%s'", reply->softwareversion(), ip);
      findings->Set(ip, reply->softwareversion());
    } else {
      self.Log->Warnf("Skipping host '%s' recorded unavailable: its Virelo version could not be read; reason: %v", ip,
                      reply.error());
    }
    return base::Ok();
  });
  if (!st.ok()) Log->Errorf("failed asking hosts recorded unavailable for their Virelo version; reason: %v", st.error());
  return findings->Copy();
}

}  // namespace merrow::base_actor
